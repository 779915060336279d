// Units per hour of the station's sockets, each on its own line: the window's own socket workers and its
// shared record book, driven as a quick operator would drive them (the id as soon as it is asked for, the
// unit on as soon as it is awaited, off as soon as the station says to take it off), so the figure is the
// station's and the line's alone.
//
// usage: bench_station STATION_FILE UNITS CONTROL...
//     STATION_FILE is a station file as sgstation reads it, one socket per CONTROL; CONTROL is the FIFO
//     the sgsim behind that socket takes its --control commands from. Runs UNITS units on every socket
//     and prints: sockets=N units=M passed=P seconds=S units_per_hour=U

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include "stationwin/socket_worker.h"
#include "stationwin/station_config.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench_station STATION_FILE UNITS CONTROL...\n");
        return 2;
    }
    QString why;
    const auto config = sgstation::ReadStationConfig(args[1], &why);
    if (!config) {
        std::fprintf(stderr, "bench_station: %s\n", qPrintable(why));
        return 2;
    }
    const int units = args[2].toInt();
    const int sockets = int(args.size()) - 3;
    if (units < 1 || sockets != config->sockets.size()) {
        std::fprintf(stderr, "bench_station: one CONTROL a socket, and at least one unit\n");
        return 2;
    }

    qRegisterMetaType<sgctl::StationNote>();
    qRegisterMetaType<sgctl::UnitResult>();
    qRegisterMetaType<sgctl::StationStep>();
    const std::shared_ptr<sgctl::RecordBook> book = sgctl::NewRecordBook();
    QList<sgstation::SocketWorker*> workers;
    QList<QFile*> controls;
    QList<int> done(sockets, 0), scanned(sockets, 0);
    int passed = 0, finished = 0;
    QElapsedTimer clock;
    const auto say = [&](int i, const char* command) {
        controls[i]->write(command);
        controls[i]->write("\n");
        controls[i]->flush();
    };
    for (int i = 0; i < sockets; ++i) {
        auto* control = new QFile(args[3 + i], &app);
        if (!control->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            std::fprintf(stderr, "bench_station: %s: %s\n", qPrintable(args[3 + i]),
                         qPrintable(control->errorString()));
            return 2;
        }
        controls << control;
        sgctl::Options options;
        options.port = config->sockets[i].port;
        options.baud = config->sockets[i].baud;
        options.addr = config->sockets[i].address;
        sgctl::ProvisionPlan plan = config->plan;
        plan.socket = QString::number(i + 1);
        auto* worker = new sgstation::SocketWorker(options, plan, book, &app);
        workers << worker;
        QObject::connect(worker, &sgstation::SocketWorker::Stepped, &app,
                         [&, i, worker](sgctl::StationStep step, int) {
                             switch (step) {
                                 case sgctl::StationStep::ScanId:
                                     if (scanned[i] < units) {
                                         ++scanned[i];
                                         worker->Scan(QStringLiteral("S%1-%2")
                                                          .arg(i + 1)
                                                          .arg(scanned[i], 6, 10, QLatin1Char('0'))
                                                          .toUtf8());
                                     }
                                     break;
                                 case sgctl::StationStep::WaitingForUnit:
                                     say(i, "on");
                                     break;
                                 case sgctl::StationStep::TakeOff:
                                     say(i, "off");
                                     break;
                                 default:
                                     break;
                             }
                         });
        QObject::connect(worker, &sgstation::SocketWorker::UnitDone, &app,
                         [&, i, worker](const sgctl::UnitResult& r) {
                             passed += r.outcome == QLatin1String("PASS") ? 1 : 0;
                             if (++done[i] == units)
                                 worker->Stop();
                         });
        QObject::connect(worker, &QThread::finished, &app, [&] {
            if (++finished == sockets)
                app.quit();
        });
    }
    clock.start();
    for (auto* worker : workers) worker->start();
    app.exec();
    const double seconds = clock.elapsed() / 1000.0;
    for (auto* worker : workers) worker->wait();
    int total = 0;
    for (int n : done) total += n;
    std::printf("sockets=%d units=%d passed=%d seconds=%.2f units_per_hour=%.0f\n", sockets, total, passed,
                seconds, seconds > 0 ? total * 3600.0 / seconds : 0.0);
    return total == units * sockets ? 0 : 1;
}
