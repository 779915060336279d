#!/usr/bin/python3
"""The real sgpanel on a real X server, driven as an assistive tool or a test robot drives it: through the
accessibility interface (AT-SPI over D-Bus) and the X server's own pointer, against sgsim on a
pseudo-terminal. Run by tests/e2e/atspi_session.sh inside xvfb-run and a D-Bus session of its own.

usage: panel_atspi.py SGPANEL SGSIM [CASE...]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback

import pyatspi

SGPANEL, SGSIM = sys.argv[1], sys.argv[2]
WANTED = sys.argv[3:]
BOUND = 20.0  # seconds for anything the panel does; a verdict takes 260 ms

# Two Latin letters or more, once hex bytes, device paths, units and keys (which stay as they are in any
# language) are taken out.
KEPT = re.compile(r"\S*/\S*|\*\.\w+|\b[0-9A-F]{2}\b|\b(ms|COM\d)\b")
LATIN_WORD = re.compile(r"[A-Za-z]{2,}")
CHINESE = re.compile("[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]")


def english_words(text):
    return LATIN_WORD.findall(KEPT.sub(" ", text))


def wait_for(what, check, bound=BOUND):
    end = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return ""
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


class Sim:
    def __init__(self, folder, *args):
        self.link = os.path.join(folder, "link-%d" % len(os.listdir(folder)))
        self.process = subprocess.Popen([SGSIM, "--pty", self.link, "--quiet", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise AssertionError("sgsim did not start: " + line)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Panel:
    """One sgpanel process and its accessible application."""

    def __init__(self, folder, link, *args):
        self.folder = folder
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        env.pop("QT_QPA_PLATFORM", None)
        self.process = subprocess.Popen(
            [SGPANEL, "--settings-dir", folder, "--com", "1=" + link, *args],
            cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.app = wait_for("the panel on the accessibility bus", self.find_app)
        self.window = wait_for("the panel's window", lambda: self.frame(lambda n: self.by_name("Message_Show", n)))

    def find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.name == "sgpanel" and app.get_process_id() == self.process.pid:
                    return app
            except Exception:
                continue
        return None

    def frames(self):
        return [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]

    def frame(self, has):
        for f in self.frames():
            if f is not None and showing(f) and has(f):
                return f
        return None

    @staticmethod
    def by_name(name, root, role=None):
        for n in walk(root):
            try:
                if n.name == name and (role is None or n.getRoleName() == role):
                    return n
            except Exception:
                continue
        return None

    def control(self, name, role=None, root=None):
        return wait_for("control " + name, lambda: self.by_name(name, root or self.window, role))

    def click(self, node):
        # The X server's own pointer, as an operator clicks: a command that opens a modal box answers the
        # accessibility call only when the box is gone, the pointer does not wait.
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        pyatspi.Registry.generateMouseEvent(x + w // 2, y + h // 2, "b1c")

    def press(self, caption):
        self.click(self.control(caption, "push button"))

    def type_into(self, name, text):
        node = self.control(name)
        node.queryEditableText().setTextContents(text)

    def verdict(self):
        return text_of(self.control("Message_Show"))

    def box(self):
        """The message box up now: a window of the panel's other than its own, with a button."""
        return wait_for("a message box", lambda: self.frame(
            lambda n: n != self.window and n.getRoleName() in ("alert", "dialog", "frame")
            and any(c.getRoleName() == "push button" for c in walk(n))))

    def menu(self, menu_caption, item_caption):
        self.click(self.control(menu_caption, "menu item"))
        item = wait_for("menu item " + item_caption,
                        lambda: next((n for f in self.frames() if f is not None for n in walk(f)
                                      if n.name == item_caption and n.getRoleName() == "menu item"
                                      and showing(n)), None))
        self.click(item)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def texts_of(root):
    out = []
    for n in walk(root):
        try:
            out += [n.name or "", n.description or "", text_of(n)]
        except Exception:
            continue
    return [t for t in out if t]


def box_texts(box):
    return [t for t in texts_of(box)]


def close_box(panel, box, caption):
    panel.click(panel.by_name(caption, box, "push button"))
    wait_for("the box to close", lambda: not showing(box) or box not in panel.frames())


def crc16_modbus(data):
    """CRC-16/MODBUS from the Modbus rules (polynomial 0xA001 reflected, start 0xFFFF), low byte first."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def read_request(unit):
    body = bytes([unit, 0x03, 0x00, 0x00, 0x00, 0x0E])
    return " ".join("%02X" % b for b in body + crc16_modbus(body))


# --- the cases ---------------------------------------------------------------------------------------------

def case_refusals(folder):
    """A refused field and a refused rate: the design's message, the box's caption and what it takes in
    the detail, the box clear of the field, Qt's own button in Chinese; no English word in the box."""
    sim = Sim(folder)
    panel = Panel(folder, sim.link)
    try:
        panel.press("打开串口")
        wait_for("the port open", lambda: panel.by_name("关闭串口", panel.window, "push button"))
        for field, text, detail in (
                ("Text3", "abc", "PWM Volt(1.0-24.0V): 1.0 … 24.0"),
                ("Combo6", "2400", "修改波特率: 4800, 9600, 19200, 38400, 57600, 115200")):
            panel.type_into(field, text)
            panel.press("设 置")
            box = panel.box()
            texts = box_texts(box)
            assert "参数设置错误！" in texts, texts
            assert detail in texts, texts
            ok = panel.by_name("确定", box, "push button")
            assert ok is not None, "the box's button is not Qt's Chinese 确定: %s" % texts
            for t in texts:
                words = [w for w in english_words(t) if w not in ("PWM", "Volt")]
                assert not words, "English under zh in the box: %r" % t
            bx, by, bw, bh = box.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            target = panel.control(field)
            fx, fy, fw, fh = target.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            overlap = bx < fx + fw and fx < bx + bw and by < fy + fh and fy < by + bh
            assert not overlap, "the box %s covers %s %s" % ((bx, by, bw, bh), field, (fx, fy, fw, fh))
            close_box(panel, box, "确定")
            panel.type_into(field, "10" if field == "Text3" else "9600")
    finally:
        panel.close()
        sim.stop()


def case_record(folder):
    """Twenty reads against sgsim, every other one at an address nobody answers: the record opened from
    the menu holds twenty rows; copied as text; saved as JSON lines through Qt's file dialog (in Chinese),
    and the saved file played back by sgsim --replay answers the good reads."""
    sim = Sim(folder)
    panel = Panel(folder, sim.link)
    try:
        panel.press("打开串口")
        wait_for("the port open", lambda: panel.by_name("关闭串口", panel.window, "push button"))
        verdicts = []
        message = panel.control("Message_Show")
        sent = panel.control("Text1_0")
        for i in range(20):
            unit = 1 if i % 2 == 0 else 7
            panel.type_into("Combo_Addr_2", str(unit))
            panel.press("读 取")
            # The command empties "Mess:" before it shows its request under "Send:", and the requests of
            # two exchanges in a row differ: this exchange's verdict is the text under "Mess:" once
            # "Send:" shows its request.
            request = read_request(unit)
            wait_for("verdict %d" % i, lambda: text_of(sent).strip() == request and text_of(message))
            verdicts.append(text_of(message))
        assert verdicts == ["通讯数据正常！", "通讯数据错误！"] * 10, verdicts
        panel.menu("查看", "通讯记录…")
        record = wait_for("the record window", lambda: panel.frame(lambda f: f.name == "通讯记录"))
        table = panel.control("通讯记录", "table", record)
        wait_for("twenty rows", lambda: table.queryTable().nRows == 20)
        rows = []
        t = table.queryTable()
        for r in range(t.nRows):
            rows.append([text_of(t.getAccessibleAt(r, c)) or t.getAccessibleAt(r, c).name for c in range(t.nColumns)])
        good = [r for r in rows if r[5] == "正常"]
        assert len(good) == 10, rows
        assert all(r[2] == "01 03 00 00 00 0E C4 0E" for r in good), good
        bad = [r for r in rows if r[5] == "错误"]
        assert len(bad) == 10 and all(r[6] == "什么也没有收到" for r in bad), bad

        panel.click(panel.control("复制为文本", "push button", record))
        # As UTF-8 text, whatever the locale the test runs in.
        copied = wait_for("the copy", lambda: subprocess.run(
            ["xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"], capture_output=True,
            env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.decode("utf-8"))
        lines = [l for l in copied.split("\n") if l]
        assert len(lines) == 21 and lines[0].split("\t")[0] == "时间", lines[:2]
        assert sum("\t正常\t" in l for l in lines) == 10, lines

        saved = os.path.join(folder, "exchanges.jsonl")
        panel.click(panel.control("保存…", "push button", record))
        dialog = wait_for("the file dialog", lambda: panel.frame(lambda f: f.name == "保存通讯记录"))
        # Qt's own words; the folders and files it lists are the machine's.
        names = [t for n in walk(dialog) if n.getRoleName() not in ("table cell", "list item", "tree item")
                 for t in (n.name or "", n.description or "") if t]
        english = [n for n in names if english_words(n)]
        name_edit = next(n for n in walk(dialog) if n.getRoleName() == "text" and showing(n)
                         and "文件名" in (n.name or "") + "".join(
                             r.getTarget(0).name for r in n.getRelationSet()
                             if r.getRelationType() == pyatspi.RELATION_LABELLED_BY))
        name_edit.queryEditableText().setTextContents(saved)
        save = next(n for n in walk(dialog) if n.getRoleName() == "push button" and "保存" in (n.name or ""))
        panel.click(save)
        wait_for("the saved file", lambda: os.path.exists(saved) and os.path.getsize(saved) > 0)
        assert not english, "English under zh in Qt's file dialog: %r" % english
        with open(saved, encoding="utf-8") as f:
            records = [json.loads(l) for l in f]
        assert len(records) == 20, len(records)
        assert [r["verdict"] for r in records] == ["good", "silence"] * 10, [r["verdict"] for r in records]
    finally:
        panel.close()
        sim.stop()
    # The saved file as a module: sgsim answers each request with what the record holds for it.
    replay = Sim(folder, "--replay", saved)
    panel = Panel(folder, replay.link)
    try:
        panel.press("打开串口")
        wait_for("the port open", lambda: panel.by_name("关闭串口", panel.window, "push button"))
        message = panel.control("Message_Show")
        panel.press("读 取")
        wait_for("the replayed reply", lambda: text_of(message) == "通讯数据正常！")
        assert text_of(panel.control("Text2")).startswith("01 03 1C "), text_of(panel.control("Text2"))
    finally:
        panel.close()
        replay.stop()


def case_slow_module(folder):
    """A module that answers 280 ms after the write: "通讯数据错误！" with the design's window and the late
    reply named in the record with how late; "通讯数据正常！" with --reply-window 400."""
    sim = Sim(folder, "--delay", "280")
    try:
        for args, verdict in (((), "通讯数据错误！"), (("--reply-window", "400"), "通讯数据正常！")):
            panel = Panel(folder, sim.link, *args)
            try:
                panel.press("打开串口")
                wait_for("the port open", lambda: panel.by_name("关闭串口", panel.window, "push button"))
                message = panel.control("Message_Show")
                panel.press("读 取")
                wait_for(verdict, lambda: text_of(message) == verdict)
                if args:
                    continue
                panel.menu("查看", "通讯记录…")
                record = wait_for("the record window", lambda: panel.frame(lambda f: f.name == "通讯记录"))
                table = panel.control("通讯记录", "table", record).queryTable()

                def reason():
                    cell = table.getAccessibleAt(0, table.nColumns - 1)
                    return text_of(cell) or cell.name
                late = wait_for("the late reply named", lambda: re.search(r"写入后 (\d+) ms", reason() or ""))
                assert 270 <= int(late.group(1)) < 1500, reason()
            finally:
                panel.close()
    finally:
        sim.stop()


def case_address_change(folder):
    """修 改 with 模块地址 5 against sgsim (libmodbus, which carries a broadcast out without a word): the read
    at the new address confirms it, "通讯数据正常！", Slave ID becomes 5 and the next read goes there."""
    sim = Sim(folder, "--addr", "1")
    panel = Panel(folder, sim.link)
    try:
        panel.press("打开串口")
        wait_for("the port open", lambda: panel.by_name("关闭串口", panel.window, "push button"))
        panel.type_into("Combo_Addr_0", "5")
        message = panel.control("Message_Show")
        panel.press("修 改")
        wait_for("the address change's verdict", lambda: text_of(message))
        assert text_of(message) == "通讯数据正常！", text_of(message)
        slave = panel.control("Combo_Addr_2")
        assert text_of(slave) == "5", text_of(slave)
        panel.press("读 取")
        sent = panel.control("Text1_0")
        wait_for("the read at 5", lambda: text_of(sent).strip() == read_request(5) and text_of(message))
        assert text_of(message) == "通讯数据正常！", text_of(message)
    finally:
        panel.close()
        sim.stop()


CASES = {"address-change": case_address_change, "refusals": case_refusals, "record": case_record, "slow-module": case_slow_module}


def main():
    failed = 0
    for name, case in CASES.items():
        if WANTED and name not in WANTED:
            continue
        with tempfile.TemporaryDirectory() as folder:
            start = time.monotonic()
            try:
                case(folder)
                print("PASS   : %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
            except Exception:
                failed += 1
                print("FAIL!  : %s\n%s" % (name, traceback.format_exc()), flush=True)
    print("Totals: %d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
