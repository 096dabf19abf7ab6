// orvane-server: the upload server, and the administrator's commands on its state. The
// library loads the rows; this file reads the command line and the settings, and turns the
// outcome into an exit status.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/text/path.h"
#include "secrets.h"
#include "service.h"
#include "sqlite_store.h"

namespace orvane::server {
namespace {

// Serves the upload API until a stop signal, or carries out one administrator command on the state
// in the data folder, and ends with an exit status. server_main looks the command up in a table,
// parse sorts the arguments into Args against the options that table allows, and the command's
// handler works from those. Handlers check the form of their arguments before they open the store.
// Wrong usage travels as UsageError and ends in status 2; other exceptions end in status 1. serve
// builds store, service and front in that order, blocks the stop signals before it starts threads,
// and shuts down from the front inwards.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "usage: orvane-server serve [--listen HOST:PORT] [--data DIR] [--env FILE] [options]\n"
    "       orvane-server account add NAME --database DB [--data DIR]\n"
    "       orvane-server pair-code NAME [--valid HOURS] [--data DIR]\n"
    "       orvane-server devices NAME [--data DIR]\n"
    "       orvane-server revoke DEVICE [--data DIR]\n"
    "       orvane-server runs NAME [--last N] [--data DIR]\n"
    "       orvane-server COMMAND --help\n";

// Printed straight after USAGE, so it opens with a newline to leave a blank line between the two.
constexpr const char* HELP =
    "\n"
    "The upload server of Orvane: PCs paired with an account sync their Tally books into that\n"
    "account's ClickHouse database as a full reload (the new data replaces the old as a whole;\n"
    "a failed sync changes nothing). The commands besides serve change or show the server's\n"
    "state in the data folder, also while it serves.\n"
    "\n"
    "  serve        serve the upload API\n"
    "  account add  create an account and name its ClickHouse database\n"
    "  pair-code    issue a pairing code for an account (single use, expiring)\n"
    "  devices      list an account's paired PCs\n"
    "  revoke       revoke a PC's pairing (its token is refused from then on)\n"
    "  runs         show an account's last syncs with their status and check lines\n"
    "\n"
    "  --data DIR   the data folder (default $ORVANE_SERVER_DATA, else /var/lib/orvane-server)\n"
    "  --help       show the help of a command\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage or settings.\n";

// Keyed by the same words as the command table in server_main, which reads it with at(): a command
// without an entry here would throw on --help. Each text starts with its usage lines and then a
// blank line, because a usage error prints just the part before the first blank line.
const std::map<std::string, std::string> COMMAND_HELP = {
    {"serve",
     "usage: orvane-server serve [--listen HOST:PORT] [--data DIR] [--env FILE] [--tls-cert FILE --tls-key FILE]\n"
     "                           [--idle-timeout SECONDS] [--takeover-after SECONDS] [--max-sessions N]\n"
     "                           [--max-connections N] [--max-batch-mb N] [--token-expiry-days N]\n"
     "\n"
     "Serves the upload API version 1 under /api/v1/ and GET /health until SIGTERM or SIGINT;\n"
     "then open requests are answered, open sessions ended (nothing of them goes live) and the\n"
     "program exits 0.\n"
     "\n"
     "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8470)\n"
     "  --env FILE             ClickHouse settings: CLICKHOUSE_URL, CLICKHOUSE_USER,\n"
     "                         CLICKHOUSE_PASSWORD, CLICKHOUSE_SSL_CA, CLICKHOUSE_INSERT_CHUNK as\n"
     "                         KEY=value lines (default server.env in the install folder, if it\n"
     "                         exists); CLICKHOUSE_ environment variables override it. Each\n"
     "                         account's own database replaces CLICKHOUSE_DATABASE.\n"
     "  --tls-cert FILE        serve HTTPS with this certificate chain (PEM) ...\n"
     "  --tls-key FILE         ... and this private key (PEM)\n"
     "  --idle-timeout S       end a session without a request for S seconds (default 1800)\n"
     "  --takeover-after S     let the same PC start anew over its own session idle for S\n"
     "                         seconds (default 120)\n"
     "  --max-sessions N       syncs open at once over all accounts (default 64)\n"
     "  --max-connections N    connections served at once (default 64)\n"
     "  --max-batch-mb N       largest batch, once inflated, in MiB (default 256)\n"
     "  --token-expiry-days N  refuse a device token unused for N days (default 180; 0 never)\n"
     "\n"
     "Log lines, one per request among them, go to standard error.\n"},
    {"account",
     "usage: orvane-server account add NAME --database DB [--data DIR]\n"
     "\n"
     "Creates the account NAME whose PCs load into the ClickHouse database DB (letters, digits\n"
     "and underscores, not starting with a digit; one account per database). The server creates\n"
     "the database at the first sync when it is missing and its ClickHouse user may.\n"},
    {"pair-code",
     "usage: orvane-server pair-code NAME [--valid HOURS] [--data DIR]\n"
     "\n"
     "Prints a new pairing code for the account NAME: typed once into the app's Pair box, it\n"
     "pairs that PC. Valid for HOURS hours (default 24), for one PC, and void after 5 wrong tries.\n"
     "Only its hash is kept: it cannot be shown again.\n"},
    {"devices",
     "usage: orvane-server devices NAME [--data DIR]\n"
     "\n"
     "Lists the PCs paired with the account NAME: device number, name, when paired, last sync,\n"
     "and whether revoked.\n"},
    {"revoke",
     "usage: orvane-server revoke DEVICE [--data DIR]\n"
     "\n"
     "Revokes the pairing of the device with that number (see devices): its token is refused\n"
     "from its next request on, and the PC must be paired again.\n"},
    {"runs",
     "usage: orvane-server runs NAME [--last N] [--data DIR]\n"
     "\n"
     "Shows the last N syncs of the account NAME (default 10), newest first: when, which PC,\n"
     "the status word (ok, checks_failed, partial, failed, unreported), the message, the rows\n"
     "per table and the check lines.\n"},
};

// Not derived from std::exception, so the catch blocks for Error and std::exception in
// serve_command let it through to server_main, which answers with the usage lines and status 2.
// main would not catch it, so it must not be thrown outside the try block there.
struct UsageError {
    std::string message;
};

// The command line after the command word. `values` is keyed by the option with its dashes, such
// as "--data", and an option absent from the command line has no entry, which is how handlers tell
// a default from an empty value.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    bool help = false;
    bool version = false;
};

// Options are "--name value" or "--name=value"; `known` lists the ones taking a value.
Args parse(int argc, char** argv, int from, const std::vector<std::string>& known) {
    Args a;
    // The whole line is read even after --help, so an unknown or repeated option is reported as an
    // error although help was asked for too.
    for (int i = from; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            continue;
        }
        if (arg == "--version") {
            a.version = true;
            continue;
        }
        // Anything not starting with two dashes is positional, in the order given; that includes a
        // word with a single dash other than -h.
        if (arg.rfind("--", 0) != 0) {
            a.positional.push_back(arg);
            continue;
        }
        std::optional<std::string> value;
        // Split at the first '=', so the value may contain more of them: "--env=a=b" gives --env
        // the value "a=b". "--env=" gives an empty value, which is present and so doesn't take the
        // next argument.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Checked after the split, so that both spellings are looked up by the bare name.
        if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError{"unknown argument '" + arg + "'"};
        if (!value) {
            if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
            // The next argument is taken as it stands, and advancing i keeps the loop from reading
            // it again as an option or a positional.
            value = argv[++i];
        }
        // A repeat is refused rather than letting the last one win, whichever of the two spellings
        // was used.
        if (a.values.count(arg)) throw UsageError{arg + " given twice"};
        a.values[arg] = *value;
    }
    return a;
}

// The option wins over the environment variable, and that over the built-in folder. An empty
// --data is an error, while an empty ORVANE_SERVER_DATA counts as unset.
std::filesystem::path data_folder(const Args& a) {
    if (auto it = a.values.find("--data"); it != a.values.end()) {
        if (it->second.empty()) throw UsageError{"--data needs a folder"};
        return text::path_from_utf8(it->second);
    }
    if (const char* env = std::getenv("ORVANE_SERVER_DATA"); env && *env) return text::path_from_utf8(env);
    return "/var/lib/orvane-server";
}

// Both bounds are inclusive, and a value outside them is refused, not clamped: with 1 to 720 for
// --valid, 721 is a usage error. The fallback is returned unchecked, so callers must pass one that
// suits them. Callers that narrow the result to int rely on `max` for it to fit.
long long number(const Args& a, const std::string& name, long long fallback, long long min, long long max) {
    auto it = a.values.find(name);
    if (it == a.values.end()) return fallback;
    auto n = parse_whole(it->second);
    if (!n || *n < min || *n > max)
        throw UsageError{name + ": not a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ": '" + it->second + "'"};
    return *n;
}

// Wants exactly n. With more, positional[n] is the first one too many and is the one named in the
// message.
void expect_positional(const Args& a, std::size_t n, const std::string& what) {
    if (a.positional.size() < n) throw UsageError{"missing " + what};
    if (a.positional.size() > n) throw UsageError{"unexpected argument '" + a.positional[n] + "'"};
}

Seconds now() { return static_cast<Seconds>(std::time(nullptr)); }

// Local time in 19 characters, as wide as the time columns of the devices table. Zero stands for
// "has not happened" and gives "-", not a date in 1970.
std::string when(Seconds t) {
    if (t == 0) return "-";
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// An unknown name is thrown as wrong usage, so it ends in status 2 with the command's usage lines,
// not in status 1 as a failed store does.
Account need_account(Store& store, const std::string& name) {
    auto account = store.find_account(name);
    if (!account) throw UsageError{"no account named '" + name + "'"};
    return *account;
}

// Accepts 1 to 64 ASCII letters, digits and underscores: "books_9" passes, "9books" and "my-books"
// don't. The ranges are spelled out so that the locale has no say in what a letter is.
bool valid_database(const std::string& db) {
    if (db.empty() || db.size() > 64 || (db[0] >= '0' && db[0] <= '9')) return false;
    for (char c : db) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    // The work tables and ClickHouse's own databases are not an account's to take.
    return db != "system" && db != "default" && db != "information_schema" && db != "INFORMATION_SCHEMA";
}

int account_command(const Args& a) {
    if (a.positional.empty() || a.positional[0] != "add") throw UsageError{"account takes 'add NAME --database DB'"};
    // "add" is itself the first positional, so two are expected and the name is positional[1].
    expect_positional(a, 2, "the account's name");
    const std::string& name = a.positional[1];
    if (name.empty() || name.size() > 200) throw UsageError{"an account's name has 1 to 200 characters"};
    auto db = a.values.find("--database");
    if (db == a.values.end()) throw UsageError{"account add needs --database DB"};
    if (!valid_database(db->second))
        throw UsageError{"--database: letters, digits and underscores, not starting with a digit, and not a "
                         "database of ClickHouse's own: '" + db->second + "'"};
    auto store = open_sqlite_store(data_folder(a));
    store->add_account(name, db->second, now());
    std::printf("account '%s' created; its PCs load into the ClickHouse database %s\n", name.c_str(),
                db->second.c_str());
    return EXIT_OK;
}

int pair_code_command(const Args& a) {
    expect_positional(a, 1, "the account's name");
    long long hours = number(a, "--valid", 24, 1, 24 * 30);
    auto store = open_sqlite_store(data_folder(a));
    Account account = need_account(*store, a.positional[0]);
    // A fresh id until one is free: ids are few (32^4), codes live a day.
    for (int attempt = 0; attempt < 100; ++attempt) {
        PairingCodeText code = new_pairing_code();
        if (store->find_code(code.id)) continue;
        PairingCode record;
        record.id = code.id;
        record.account = account.id;
        // The record gets the hash alone; the readable code exists just in this process until it
        // is printed below.
        record.secret_hash = secret_hash(code.secret);
        record.issued = now();
        // Hours to seconds: the default of 24 puts the expiry 86400 after the issue time.
        record.expires = record.issued + hours * 3600;
        // Stored before it is printed, so a code that could not be saved is never shown.
        store->add_code(record);
        // The code goes alone to standard output and the explanation to standard error, so a
        // script can capture the code by itself.
        std::printf("%s\n", code.text.c_str());
        std::fprintf(stderr, "pairing code for account '%s', valid until %s, for one PC\n", account.name.c_str(),
                     when(record.expires).c_str());
        return EXIT_OK;
    }
    throw std::runtime_error("no free pairing code id; try again");
}

int devices_command(const Args& a) {
    expect_positional(a, 1, "the account's name");
    auto store = open_sqlite_store(data_folder(a));
    Account account = need_account(*store, a.positional[0]);
    auto list = store->devices(account.id);
    if (list.empty()) {
        std::printf("no PC is paired with account '%s'\n", account.name.c_str());
        return EXIT_OK;
    }
    std::printf("%-6s %-30s %-19s  %-19s  %s\n", "DEVICE", "NAME", "PAIRED", "LAST SYNC", "STATE");
    for (const auto& d : list) {
        // `revoked` holds the time of revoking, or zero for an active device. The string built for
        // it is a temporary that lives until the printf call is over, so its c_str() is valid
        // there but must not be kept in a variable.
        std::printf("%-6lld %-30s %-19s  %-19s  %s\n", static_cast<long long>(d.id), d.name.c_str(),
                    when(d.paired).c_str(), when(d.last_seen).c_str(),
                    d.revoked ? ("revoked " + when(d.revoked)).c_str() : "active");
    }
    return EXIT_OK;
}

int revoke_command(const Args& a) {
    expect_positional(a, 1, "the device number");
    auto id = parse_whole(a.positional[0]);
    if (!id || *id < 1) throw UsageError{"not a device number: '" + a.positional[0] + "'"};
    auto store = open_sqlite_store(data_folder(a));
    // Looked up first because the name is needed for the messages, and to tell an unknown number,
    // a usage error, from a device revoked earlier.
    auto device = store->device(*id);
    if (!device) throw UsageError{"no device " + a.positional[0]};
    // A false result is reported as revoked already and still ends in status 0, so repeating the
    // command does no harm.
    if (!store->revoke_device(*id, now())) {
        std::printf("device %lld (%s) was revoked already\n", static_cast<long long>(*id), device->name.c_str());
        return EXIT_OK;
    }
    std::printf("device %lld (%s) revoked\n", static_cast<long long>(*id), device->name.c_str());
    return EXIT_OK;
}

int runs_command(const Args& a) {
    expect_positional(a, 1, "the account's name");
    long long last = number(a, "--last", 10, 1, 10000);
    auto store = open_sqlite_store(data_folder(a));
    Account account = need_account(*store, a.positional[0]);
    // --last is capped at 10000, so the cast to int loses nothing.
    auto list = store->runs(account.id, static_cast<int>(last));
    if (list.empty()) {
        std::printf("account '%s' has no recorded sync\n", account.name.c_str());
        return EXIT_OK;
    }
    for (const auto& r : list) {
        // 13 columns fit "checks_failed", the longest status word the help lists.
        std::printf("%s  %-13s device %lld (%s), session %s\n", when(r.ended).c_str(), r.status.c_str(),
                    static_cast<long long>(r.device), r.device_name.c_str(), r.session.c_str());
        if (!r.message.empty()) std::printf("  message: %s\n", r.message.c_str());
        // Parsed without exceptions: text that isn't valid JSON gives a discarded value, which is
        // no object, so the rows line is left out and the listing goes on. The ordered type keeps
        // the tables in their stored order; {"a":3,"b":5} prints as "a 3, b 5".
        auto rows = nlohmann::ordered_json::parse(r.rows, nullptr, false);
        if (rows.is_object() && !rows.empty()) {
            std::string list_text;
            for (auto& [table, count] : rows.items())
                list_text += (list_text.empty() ? "" : ", ") + table + " " + count.dump();
            std::printf("  rows: %s\n", list_text.c_str());
        }
        if (!r.checks.empty()) {
            std::size_t start = 0;
            // Prints one indented line per newline-separated piece. For "a\nb", size 3, the pieces
            // start at 0 and 2, and start then becomes 4 and ends the loop. The last piece has no
            // newline after it, so its end is set to the size; start equal to the size is still a
            // valid argument for substr.
            while (start <= r.checks.size()) {
                auto end = r.checks.find('\n', start);
                if (end == std::string::npos) end = r.checks.size();
                std::printf("  %s\n", r.checks.substr(start, end - start).c_str());
                start = end + 1;
            }
        }
    }
    return EXIT_OK;
}

std::string log_line(Clock& clock, LogLevel level, const std::string& message) {
    return clock.now_local().iso() + " " + level_name(level) + " " + message;
}

int serve_command(const Args& a) {
    if (!a.positional.empty()) throw UsageError{"unexpected argument '" + a.positional[0] + "'"};
    FrontOptions front;
    if (auto it = a.values.find("--listen"); it != a.values.end()) {
        // The last colon separates the port, since an IPv6 host has colons of its own. A missing
        // colon, an empty host as in ":8470", and a port outside 0 to 65535 are refused.
        auto colon = it->second.rfind(':');
        auto port = colon == std::string::npos ? std::nullopt : parse_whole(it->second.substr(colon + 1));
        if (!port || *port < 0 || *port > 65535 || colon == 0)
            throw UsageError{"--listen: not HOST:PORT: '" + it->second + "'"};
        front.host = it->second.substr(0, colon);
        // An IPv6 address is written in brackets before a port but bound without them:
        // "[::1]:8470" gives host "::1" and port 8470.
        if (front.host.size() > 2 && front.host.front() == '[' && front.host.back() == ']')
            front.host = front.host.substr(1, front.host.size() - 2);
        front.port = static_cast<int>(*port);
    }
    if (auto it = a.values.find("--tls-cert"); it != a.values.end()) front.tls_cert = it->second;
    if (auto it = a.values.find("--tls-key"); it != a.values.end()) front.tls_key = it->second;
    // Exactly one of the two being empty is an error; without this check a lone option would not
    // lead to the HTTPS that was asked for.
    if (front.tls_cert.empty() != front.tls_key.empty()) throw UsageError{"--tls-cert and --tls-key go together"};
    ServiceOptions service;
    service.idle_timeout = number(a, "--idle-timeout", 1800, 1, 7 * 86400);
    service.takeover_after = number(a, "--takeover-after", 120, 0, 7 * 86400);
    service.max_sessions = static_cast<int>(number(a, "--max-sessions", 64, 1, 10000));
    front.max_connections = static_cast<int>(number(a, "--max-connections", 64, 2, 10000));
    // MiB to bytes: 256 becomes 268435456. The front gets the same figure below, so both layers
    // work to one limit.
    service.max_batch_bytes = static_cast<std::size_t>(number(a, "--max-batch-mb", 256, 1, 4096)) << 20;
    front.max_batch_bytes = service.max_batch_bytes;
    front.max_json_bytes = service.max_json_bytes;
    // A gzip batch is smaller than its inflated size; anything else is JSON of at most 1 MiB.
    front.max_body_bytes = service.max_batch_bytes;
    // Days to seconds: 180 becomes 15552000, and 0, for no expiry, stays 0.
    service.token_expiry = number(a, "--token-expiry-days", 180, 0, 36500) * 86400;

    // The ClickHouse settings: the password never comes from a PC, only from here.
    std::optional<Settings> loaded;
    std::string env_name;
    try {
        if (auto it = a.values.find("--env"); it != a.values.end()) {
            if (it->second.empty()) throw UsageError{"--env needs a file name"};
            env_name = it->second;
        } else {
            // With no server.env the empty /dev/null is loaded in its place, which leaves the
            // environment variables as the source of the settings.
            env_name = std::filesystem::exists(settings::env_path("server.env")) ? "server.env" : "/dev/null";
        }
        loaded = settings::load(env_name);
    } catch (const Error& e) {
        // A settings error becomes wrong usage, status 2.
        throw UsageError{e.what()};
    }
    if (loaded->clickhouse_url().empty())
        throw UsageError{"CLICKHOUSE_URL is not set (settings file " +
                         (env_name == "/dev/null" ? std::string("none; the environment") : text::path_to_utf8(settings::env_path(env_name))) +
                         ")"};

    Clock& clock = system_clock();
    Log log;
    log.attach([&](LogLevel level, const std::string& message) {
        // The line and its newline go out in a single fwrite, so lines logged by several threads
        // at once don't mix.
        std::string line = log_line(clock, level, message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });

    // Stop signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the first thread starts: a thread with these signals unblocked could
    // receive SIGTERM and, by its default action, end the whole process with requests still open.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // Each request is served on whichever worker is free, and glibc gives every thread its own
    // arena that keeps what a batch freed: with 64 workers that is 64 batches' worth of memory
    // held for nothing. A few arenas keep the peak at what the open batches need.
    mallopt(M_ARENA_MAX, 4);

    std::unique_ptr<Store> store;
    try {
        store = open_sqlite_store(data_folder(a));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-server: %s\n", e.what());
        return EXIT_FAILED;
    }
    // The service works on the store and the front on the service, so they are declared in that
    // order: locals are destroyed in reverse, and each goes before what it uses. recover() runs
    // before the address is bound, so no request can arrive ahead of it.
    Service api(*store, *loaded, log, service);
    api.recover();
    Front http(api, log, front);
    try {
        // Bound here and not on the server thread, so that a failure becomes the exit status. No
        // thread has been started by this function yet, so returning leaves none to join.
        http.bind();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-server: %s\n", e.what());
        return EXIT_FAILED;
    }
    api.start_reaper();
    std::thread server([&] { http.run(); });
    // The port comes from the front, not from the options, since with --listen HOST:0 the real one
    // is known only after bind().
    log.info("orvane-server %s listening on %s://%s:%d (data %s)", ORVANE_VERSION,
             front.tls_cert.empty() ? "http" : "https", front.host.c_str(), http.port(),
             text::path_to_utf8(data_folder(a)).c_str());

    int signal_number = 0;
    // The main thread waits here for as long as the server runs. A stop signal that arrived during
    // startup has stayed pending since it was blocked, and is taken at once.
    sigwait(&stop_signals, &signal_number);
    log.info("stopping (%s): answering the open requests", signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    http.stop();
    // run() returns once the open requests are answered, so after the join none is still using the
    // service when shutdown() ends the sessions.
    server.join();
    api.shutdown("the server was stopped");
    log.info("stopped");
    return EXIT_OK;
}

int server_main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "orvane-server: a command is needed\n%s", USAGE);
        return EXIT_USAGE;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (command == "--version") {
        std::printf("orvane-server %s\n", ORVANE_VERSION);
        return EXIT_OK;
    }
    // For each command, the options that take a value and the handler. parse refuses an option not
    // listed here, so a new one has to be added to this table as well as to the help text and the
    // handler.
    static const std::map<std::string, std::pair<std::vector<std::string>, std::function<int(const Args&)>>> commands = {
        {"serve",
         {{"--listen", "--data", "--env", "--tls-cert", "--tls-key", "--idle-timeout", "--takeover-after",
           "--max-sessions", "--max-connections", "--max-batch-mb", "--token-expiry-days"},
          serve_command}},
        {"account", {{"--database", "--data"}, account_command}},
        {"pair-code", {{"--valid", "--data"}, pair_code_command}},
        {"devices", {{"--data"}, devices_command}},
        {"revoke", {{"--data"}, revoke_command}},
        {"runs", {{"--last", "--data"}, runs_command}},
    };
    auto it = commands.find(command);
    try {
        // Thrown inside the try so that the handler below reports it too; there `it` still equals
        // end(), which selects the general usage text.
        if (it == commands.end()) throw UsageError{"unknown command '" + command + "'"};
        Args args = parse(argc, argv, 2, it->second.first);
        // Help and version return before init_secrets() and the handler, so they work without a
        // data folder or settings.
        if (args.help) {
            std::fputs(COMMAND_HELP.at(command).c_str(), stdout);
            return EXIT_OK;
        }
        if (args.version) {
            std::printf("orvane-server %s\n", ORVANE_VERSION);
            return EXIT_OK;
        }
        init_secrets();
        return it->second.second(args);
    } catch (const UsageError& e) {
        // For a known command just the usage lines are printed: the text up to the first blank
        // line, with the + 1 keeping the newline that ends the last of them.
        std::fprintf(stderr, "orvane-server: %s\n%s", e.message.c_str(),
                     it == commands.end() ? USAGE : COMMAND_HELP.at(command).substr(0, COMMAND_HELP.at(command).find("\n\n") + 1).c_str());
        return EXIT_USAGE;
    } catch (const StoreError& e) {
        std::fprintf(stderr, "orvane-server: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace
}  // namespace orvane::server

int main(int argc, char** argv) {
    // Catches what server_main lets through, such as the failure to find a free pairing code id.
    // An exception leaving main would abort the process instead of giving a message and status 1.
    try {
        return orvane::server::server_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-server: %s\n", e.what());
        return 1;
    }
}
