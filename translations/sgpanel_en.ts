<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CompareDialog</name>
    <message>
        <source>与模块比较</source>
        <translation>Compare with Module</translation>
    </message>
    <message>
        <source>参数</source>
        <translation>Parameter</translation>
    </message>
    <message>
        <source>模块</source>
        <translation>Module</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>写入文件的值</source>
        <translation>Write the File&apos;s Values</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>QLineEdit</name>
    <message>
        <source>&amp;Paste</source>
        <translation>&amp;Paste</translation>
    </message>
</context>
<context>
    <name>frmmain</name>
    <message>
        <source>信号发生器                                                 </source>
        <translation>Signal Generator</translation>
    </message>
    <message>
        <source> 通讯设置 </source>
        <translation> Communication </translation>
    </message>
    <message>
        <source>串口号</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud</translation>
    </message>
    <message>
        <source>校验位</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>数据位</source>
        <translation>Data</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>Slave ID</source>
        <translation>Slave ID</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source> 预设值 </source>
        <translation> Presets </translation>
    </message>
    <message>
        <source>PWM Volt(1.0-24.0V):</source>
        <translation>PWM Volt(1.0-24.0V):</translation>
    </message>
    <message>
        <source>PWM Freq(1-150000HZ):</source>
        <translation>PWM Freq(1-150000HZ):</translation>
    </message>
    <message>
        <source>PWM Duty(0-100%):</source>
        <translation>PWM Duty(0-100%):</translation>
    </message>
    <message>
        <source>电压源(2.00-10.00V):</source>
        <translation>Volt Src(2.00-10.00V):</translation>
    </message>
    <message>
        <source>电流源(4.00-20.00mA):</source>
        <translation>Curr Src(4.00-20.00mA):</translation>
    </message>
    <message>
        <source>正弦波频率(1-1005HZ):</source>
        <translation>Sine Freq(1-1005HZ):</translation>
    </message>
    <message>
        <source>Pulse DT(0-60.000S):</source>
        <translation>Pulse DT(0-60.000S):</translation>
    </message>
    <message>
        <source>Pulse HT(0.001-60.000S):</source>
        <translation>Pulse HT(0.001-60.000S):</translation>
    </message>
    <message>
        <source>Pulse LT(0.001-60.000S):</source>
        <translation>Pulse LT(0.001-60.000S):</translation>
    </message>
    <message>
        <source>Pulse NUM(1-60000):</source>
        <translation>Pulse NUM(1-60000):</translation>
    </message>
    <message>
        <source>Kelvaro</source>
        <translation>Kelvaro</translation>
    </message>
    <message>
        <source>工作模式:</source>
        <translation>Work mode:</translation>
    </message>
    <message>
        <source>修改波特率:</source>
        <translation>Set baud:</translation>
    </message>
    <message>
        <source>输出状态:</source>
        <translation>Output:</translation>
    </message>
    <message>
        <source>OFF</source>
        <translation>OFF</translation>
    </message>
    <message>
        <source>设 置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>读 取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source> 模块地址更改 </source>
        <translation> Module Address Change </translation>
    </message>
    <message>
        <source>模块地址:</source>
        <translation>New address:</translation>
    </message>
    <message>
        <source>修 改</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>Send:</source>
        <translation>Send:</translation>
    </message>
    <message>
        <source>Rece:</source>
        <translation>Rece:</translation>
    </message>
    <message>
        <source>Mess:</source>
        <translation>Mess:</translation>
    </message>
    <message>
        <source>各项为初始值，尚未从模块读取</source>
        <translation>Start values, not yet read from the module</translation>
    </message>
    <message>
        <source>“读 取”成功之后，各项显示模块中的值。</source>
        <translation>After a good “Read”, the fields show the module&apos;s values.</translation>
    </message>
</context>
<context>
    <name>sgpanel::CompareDialog</name>
    <message numerus="yes">
        <source>模块与 %1 有 %n 项不同：</source>
        <translation>
            <numerusform>The module differs from %1 in %n value:</numerusform>
            <numerusform>The module differs from %1 in %n values:</numerusform>
        </translation>
    </message>
    <message>
        <source>全部一致</source>
        <translation>All match</translation>
    </message>
    <message>
        <source>文件未列出（不比较，写入时按模块现值）：%1</source>
        <translation>Left out by the file (not compared; written as the module holds them): %1</translation>
    </message>
</context>
<context>
    <name>sgpanel::PanelWords</name>
    <message>
        <source>请检查地址、波特率（模块自己的波特率）和接线。</source>
        <translation>Check the address, the baud rate (the module&apos;s own) and the wiring.</translation>
    </message>
    <message>
        <source>应答在途中被改动（线路噪声，或两台设备同时应答）：请重试，并检查电缆及其终端电阻。</source>
        <translation>The reply was changed on the way (noise on the line, or two devices answering at once): try again, and check the cable and its termination.</translation>
    </message>
    <message>
        <source>应答丢失了一部分，或混入了噪声或其他设备的字节：请检查波特率和接线。</source>
        <translation>Part of the reply was lost, or bytes from noise or another device came with it: check the baud rate and the wiring.</translation>
    </message>
    <message>
        <source>这是本模块吗？波特率对吗？</source>
        <translation>Is this the module, and at this baud rate?</translation>
    </message>
    <message>
        <source>两个模块共用一条线路，或线路上另有主站。</source>
        <translation>Two modules share the line, or another master is on it.</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>set</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>read</translation>
    </message>
    <message>
        <source>输出开关</source>
        <translation>output</translation>
    </message>
    <message>
        <source>修改地址</source>
        <translation>address change</translation>
    </message>
</context>
<context>
    <name>sgpanel::ParameterSets</name>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>打开参数文件…</source>
        <translation>Open Parameter File…</translation>
    </message>
    <message>
        <source>保存参数文件…</source>
        <translation>Save Parameter File…</translation>
    </message>
    <message>
        <source>与模块比较…</source>
        <translation>Compare with Module…</translation>
    </message>
    <message>
        <source>参数文件 (*.json);;所有文件 (*)</source>
        <translation>Parameter files (*.json);;All files (*)</translation>
    </message>
    <message>
        <source>保存参数文件</source>
        <translation>Save Parameter File</translation>
    </message>
    <message>
        <source>打开参数文件</source>
        <translation>Open Parameter File</translation>
    </message>
    <message>
        <source>与模块比较</source>
        <translation>Compare with Module</translation>
    </message>
    <message>
        <source>参数文件未载入，各项保持原样。</source>
        <translation>The parameter file was not loaded; the fields are as they were.</translation>
    </message>
    <message>
        <source>文件：%1
键：%2
行：%3
%4</source>
        <translation type="vanished">File: %1
Key: %2
Line: %3
%4</translation>
    </message>
    <message>
        <source>（无）</source>
        <translation>(none)</translation>
    </message>
    <message>
        <source>文件过大，不是参数文件</source>
        <translation>too large for a parameter file</translation>
    </message>
    <message>
        <source>%1 超出此项的范围</source>
        <translation type="vanished">%1 is outside this field&apos;s range</translation>
    </message>
    <message>
        <source>%1 不是模块的波特率之一</source>
        <translation type="vanished">%1 is not one of the module&apos;s baud rates</translation>
    </message>
    <message>
        <source>参数文件未保存。</source>
        <translation>The parameter file was not saved.</translation>
    </message>
    <message>
        <source>文件：%1
%2</source>
        <translation>File: %1
%2</translation>
    </message>
    <message>
        <source>模块未应答，未能比较。</source>
        <translation>The module did not answer; nothing was compared.</translation>
    </message>
    <message>
        <source>模块未确认写入。</source>
        <translation>The module did not confirm the write.</translation>
    </message>
    <message>
        <source>已写入，未能读回确认。</source>
        <translation>Written; the read-back could not be sent.</translation>
    </message>
    <message>
        <source>已写入，读回失败，未能确认。</source>
        <translation>Written; the read-back failed, so nothing is confirmed.</translation>
    </message>
    <message>
        <source>读回确认：全部一致（%1）。</source>
        <translation>Read back: all match (%1).</translation>
    </message>
    <message>
        <source>读回确认：一致 %1；仍不同 %2。</source>
        <translation>Read back: matching %1; still different %2.</translation>
    </message>
    <message>
        <source>正在写入…</source>
        <translation>Writing…</translation>
    </message>
    <message>
        <source>未写入。</source>
        <translation>Not written.</translation>
    </message>
    <message>
        <source>已写入。模块的波特率已改为 %1：请以此波特率重新打开串口，再比较以确认。</source>
        <translation>Written. The module now talks at %1 baud: open the port again at that rate, then compare to confirm.</translation>
    </message>
    <message>
        <source>第 %1 行</source>
        <translation>line %1</translation>
    </message>
    <message>
        <source>%1 超出此项的范围 %2</source>
        <translation>%1 is outside the field&apos;s range %2</translation>
    </message>
    <message>
        <source>%1 不是模块的波特率之一：%2</source>
        <translation>%1 is not one of the module&apos;s rates: %2</translation>
    </message>
    <message>
        <source>%1（%2）</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>文件中的输出状态（output: %1）不比较，也不写入：设置请求不带输出开关，请用“输出状态”按钮。</source>
        <translation>The file&apos;s output (output: %1) is neither compared nor written: the set request does not carry the output switch; use the output button.</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
</context>
<context>
    <name>sgpanel::RecordWindow</name>
    <message>
        <source>正常</source>
        <translation>good</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>bad</translation>
    </message>
    <message>
        <source>判定之后才收到字节：写入后 %1 ms，比判定晚 %2 ms</source>
        <translation>bytes came after the verdict: %1 ms after the write, %2 ms after the verdict</translation>
    </message>
    <message>
        <source>（无）</source>
        <translation>(none)</translation>
    </message>
    <message>
        <source>应答时间图</source>
        <translation>Reply times</translation>
    </message>
    <message>
        <source>通讯记录</source>
        <translation>Exchanges</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>命令</source>
        <translation>Command</translation>
    </message>
    <message>
        <source>请求</source>
        <translation>Request</translation>
    </message>
    <message>
        <source>收到</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>应答时间</source>
        <translation>Reply time</translation>
    </message>
    <message>
        <source>判定</source>
        <translation>Verdict</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
    <message>
        <source>复制为文本</source>
        <translation>Copy as Text</translation>
    </message>
    <message>
        <source>保存…</source>
        <translation>Save…</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>%1 次通讯（保留最近 %2 次）</source>
        <translation>%1 exchanges (the last %2 are kept)</translation>
    </message>
    <message>
        <source>保存通讯记录</source>
        <translation>Save the Exchanges</translation>
    </message>
    <message>
        <source>通讯记录 (*.jsonl);;所有文件 (*)</source>
        <translation>Traffic logs (*.jsonl);;All files (*)</translation>
    </message>
    <message>
        <source>通讯记录未保存。</source>
        <translation>The exchanges were not saved.</translation>
    </message>
    <message>
        <source>文件：%1
%2</source>
        <translation>File: %1
%2</translation>
    </message>
    <message>
        <source>广播</source>
        <translation>broadcast</translation>
    </message>
</context>
<context>
    <name>sgpanel::SessionRecord</name>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>命令</source>
        <translation>Command</translation>
    </message>
    <message>
        <source>请求</source>
        <translation>Request</translation>
    </message>
    <message>
        <source>收到</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>应答时间</source>
        <translation>Reply time</translation>
    </message>
    <message>
        <source>判定</source>
        <translation>Verdict</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
</context>
<context>
    <name>sgpanel::frmmain</name>
    <message>
        <source>请先打开串口！</source>
        <translation>Please open the port first!</translation>
    </message>
    <message>
        <source>参数设置错误！</source>
        <translation>Parameter error!</translation>
    </message>
    <message>
        <source>通讯数据正常！</source>
        <translation>Reply OK!</translation>
    </message>
    <message>
        <source>通讯数据错误！</source>
        <translation>Reply error!</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>串口不存在！</source>
        <translation>No such port!</translation>
    </message>
    <message>
        <source>串口已打开！</source>
        <translation>Port already open!</translation>
    </message>
    <message>
        <source>其它错误</source>
        <translation>Other error</translation>
    </message>
    <message>
        <source>串口已断开！</source>
        <translation>Port disconnected!</translation>
    </message>
    <message>
        <source>信号发生器</source>
        <translation>Signal Generator</translation>
    </message>
    <message>
        <source>查看</source>
        <translation>View</translation>
    </message>
    <message>
        <source>通讯记录…</source>
        <translation>Exchanges…</translation>
    </message>
    <message>
        <source>已拉回范围内：%1</source>
        <translation>Pulled into range: %1</translation>
    </message>
    <message>
        <source>已拉回范围内：</source>
        <translation>Pulled into range: </translation>
    </message>
    <message>
        <source>收到：</source>
        <translation>Received: </translation>
    </message>
    <message>
        <source>（无）</source>
        <translation>(none)</translation>
    </message>
    <message>
        <source>模块已在新地址 %1 上应答，“%2”已改为 %1。</source>
        <translation>The module now answers at the new address %1; “%2” is now %1.</translation>
    </message>
</context>
</TS>
