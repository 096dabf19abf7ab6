// upload-server: the upload test server as a program, for trying the app or the exporter by
// hand. Listens on 127.0.0.1 and prints the address it got.
//
//   upload-server [--port N] [--account NAME] [--token TOKEN] [--code PAIRING_CODE]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upload_server.h"

int main(int argc, char** argv) {
    std::string account = "demo";
    std::string token = "demo-token";
    std::string code;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "upload-server: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") port = std::atoi(value().c_str());
        else if (arg == "--account") account = value();
        else if (arg == "--token") token = value();
        else if (arg == "--code") code = value();
        else {
            std::fprintf(stderr, "usage: upload-server [--port N] [--account NAME] [--token TOKEN] [--code CODE]\n");
            return 2;
        }
    }

    // Block the stop signals before the server's threads start, so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    upload_server::Server server;
    server.add_account(account, token);
    if (!code.empty()) server.add_pairing_code(code, account);
    try {
        server.start(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload-server: %s\n", e.what());
        return 1;
    }
    std::printf("upload-server listening on %s (account %s)\n", server.url().c_str(), account.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    return 0;
}
