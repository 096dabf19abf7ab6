// The Windows platform layer against the real Windows services (run under wine here): data
// protection, the single-instance mutex, the memory counters, UTF-8 at the system boundary.
// No test framework exists for this cross build, so failures are printed with their case and
// the program exits non-zero.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/file_lock.h"
#include "orvane/platform/memory.h"
#include "orvane/platform/process.h"
#include "orvane/platform/win32.h"
#include "orvane/text/path.h"
#include "orvane/values/errors.h"
#include "orvane_app/platform/protect.h"
#include "orvane_app/platform/single_instance.h"
#include "orvane_app/platform/system.h"

namespace {

using orvane::app::platform::Bytes;

// Raised by check alone; main turns it into the summary line and the exit code.
int failures = 0;

// Exit codes of the program started with --second-instance.
constexpr DWORD SECOND_INSTANCE_SEES_FIRST = 3;
// Both codes stay clear of 0 and 1, which main returns for an ordinary run, so the parent can tell
// a child that answered from one that ran the tests by mistake.
constexpr DWORD SECOND_INSTANCE_ALONE = 4;

// A failed check is counted and the run goes on, so one run reports every case it reaches.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// Copies exactly text.size() bytes, without a terminating zero.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Compared as a whole string, so a rewording of the message in the protector has to be repeated
// here.
const char* WINDOWS_REFUSAL = "the saved pairing cannot be read by this Windows user; pair this PC again";

// The AppError message of `call`, or "" when it did not throw one.
std::string app_error_of(const std::function<void()>& call) {
    // The three outcomes must stay distinguishable: an AppError gives its bare text, another
    // exception gets a prefix and so cannot equal WINDOWS_REFUSAL.
    try {
        call();
    } catch (const orvane::AppError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    // An accepted blob ends here, and the empty text fails the comparison with the expected
    // refusal.
    return "";
}

// Round trips come first, then damaged copies of one good blob, each of which has to be refused
// with the same message.
void protection() {
    orvane::app::platform::DpapiProtector dpapi;
    struct Row {
        const char* name;
        Bytes clear;
    };
    // The rows vary content and length: plain ASCII, UTF-8 characters of 1, 2, 3 and 4 bytes (10
    // in all), a lone zero byte that string handling would lose, and a longer block.
    std::vector<Row> rows = {
        {"ascii token", bytes("dt_4f8a1c2e9b7d4e0a8c3f")},
        {"utf-8 text", bytes("t\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80")},
        {"one byte", Bytes{0x00}},
        {"4000 bytes", Bytes(4000, 0xa5)},
    };
    for (const auto& row : rows) {
        Bytes sealed = dpapi.protect(row.clear);
        // The sealed form carries a header and a signature besides the data, so it has to be
        // longer as well as different.
        check(sealed != row.clear && sealed.size() > row.clear.size(),
              std::string("protect hides the bytes: ") + row.name);
        check(dpapi.unprotect(sealed) == row.clear, std::string("unprotect gives the bytes back: ") + row.name);
    }

    Bytes sealed = dpapi.protect(bytes("dt_secret"));
    struct Bad {
        const char* name;
        Bytes blob;
    };
    // Changes go into the encrypted data and its signature at the end of the blob; wine does
    // not check some header fields before them (key and algorithm ids), real Windows does.
    Bytes flipped = sealed;
    // XOR with a non-zero mask changes the byte whatever its value was. The index counts from the
    // end and needs a blob of at least 40 bytes.
    flipped[flipped.size() - 40] ^= 0x40;
    Bytes tail_flipped = sealed;
    tail_flipped.back() ^= 0x01;
    // The division rounds down, so a blob of 231 bytes would keep its first 115.
    Bytes cut(sealed.begin(), sealed.begin() + static_cast<long>(sealed.size() / 2));
    std::vector<Bad> bad = {
        {"a byte of the encrypted data changed", flipped},
        {"the last byte of the signature changed", tail_flipped},
        {"cut in half", cut},
        {"not a blob at all", bytes("garbage that was never protected")},
        {"empty", Bytes{}},
    };
    for (const auto& row : bad) {
        std::string message = app_error_of([&] { dpapi.unprotect(row.blob); });
        // The message that came instead is added to the label just for a failing row.
        check(message == WINDOWS_REFUSAL, std::string("tampered blob refused with the Windows message: ") +
                                              row.name + (message == WINDOWS_REFUSAL ? "" : " (got '" + message + "')"));
    }

    auto user = orvane::app::platform::user_protector("C:\\unused");
    check(user->unprotect(user->protect(bytes("via user_protector"))) == bytes("via user_protector"),
          "user_protector is the system's protection");
}

// Windows keeps a named mutex for as long as some handle to it is open, so the scopes and the
// order of the steps here are part of the test.
void single_instance() {
    using orvane::app::platform::NamedMutex;
    {
        // The block closes its three handles at the brace; the check on `again` below depends on
        // that.
        NamedMutex first("OrvaneTest-single-instance");
        check(first.created() && !first.already_existed(), "first CreateMutexW of a name: a new mutex");
        NamedMutex second("OrvaneTest-single-instance");
        check(second.created() && second.already_existed(),
              "second CreateMutexW of the same name sees ERROR_ALREADY_EXISTS");
        NamedMutex other("OrvaneTest-other-name");
        check(!other.already_existed(), "another name is another mutex");
    }
    NamedMutex again("OrvaneTest-single-instance");
    check(!again.already_existed(), "after every handle is closed the name is free again");

    // This first call has to come before installer_view: it is what makes the process hold
    // "OrvaneApp", which the later check and the child process both look for.
    check(!orvane::app::platform::already_running(), "already_running: no other instance in a fresh session");
    // The process holds the mutex by now, so asking Windows afresh would find it existing; the
    // answer has to be the remembered one.
    check(!orvane::app::platform::already_running(), "already_running: a second call gives the first answer");
    NamedMutex installer_view("OrvaneApp");
    check(installer_view.already_existed(), "the app holds the mutex \"OrvaneApp\" while it runs");

    // A second instance of the program, started while this one runs, is told so.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces together as the child's first argument.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --second-instance";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // Zero is neither of the two agreed codes, so a child that could not be started fails the
    // check below.
    DWORD code = 0;
    // CreateProcessW may write into the command line, hence the mutable buffer of a std::wstring
    // instead of a literal.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
        // Waits at most a minute. A child still running then reports STILL_ACTIVE (259), which
        // also fails the check.
        WaitForSingleObject(child.hProcess, 60000);
        GetExitCodeProcess(child.hProcess, &code);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    check(code == SECOND_INSTANCE_SEES_FIRST, "a second process of the app finds it already running (exit " +
                                                  std::to_string(code) + ")");
}

// Peak memory is a high-water mark, so it is read before the block exists and again after it is
// gone.
void memory() {
    std::int64_t before = orvane::peak_memory_mb();
    check(before > 0 && before < 1000, "peak memory of a small program is a few MB (" + std::to_string(before) + ")");
    {
        // 200,000,000 bytes are 200 decimal megabytes or about 190.7 binary ones, which is why the
        // check below asks for a growth of 190.
        std::vector<char> block(200u * 1000 * 1000);
        // One write in each 4096-byte page makes the whole block resident, not just reserved.
        for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
        // Printing an element keeps the writes observable, so the optimizer cannot drop the block.
        // Index 100,000,000 is no multiple of 4096, so the value shown is 0.
        std::printf("     (touched %d)\n", block[block.size() / 2]);
    }
    // The vector is already freed here; a reading of current memory would have fallen back and
    // failed.
    std::int64_t after = orvane::peak_memory_mb();
    check(after >= before + 190 && after < 100000,
          "peak memory grows by the 200 MB touched (" + std::to_string(before) + " -> " + std::to_string(after) + ")");
    check(orvane::peak_memory_mb() >= after, "peak memory never goes down after a release");
}

void system_boundary() {
    namespace fs = std::filesystem;
    using namespace orvane::app::platform;
    const std::string name = "ORVANE_TEST_VALUE";
    const std::string value = "K\xc3\xb6ln \xe2\x82\xac";  // Köln €
    // This changes the process's environment block and not the C runtime's copy, so `environment`
    // has to read the block to pass.
    SetEnvironmentVariableW(orvane::win32::widen(name).c_str(), orvane::win32::widen(value).c_str());
    check(environment(name) == value, "environment reads a non-ASCII value as UTF-8");
    // L"" stores an empty value while nullptr deletes the variable; the next two checks keep these
    // apart.
    SetEnvironmentVariableW(orvane::win32::widen(name).c_str(), L"");
    check(environment(name) == std::string(), "environment: a variable set to empty is empty, not absent");
    SetEnvironmentVariableW(orvane::win32::widen(name).c_str(), nullptr);
    check(!environment(name).has_value(), "environment: an unset variable is absent");

    // Overrides APPDATA for the rest of this process, whose later tests do not read it.
    SetEnvironmentVariableW(L"APPDATA", orvane::win32::widen("C:\\Users\\J\xc3\xbcrgen\\AppData").c_str());
    auto roaming = roaming_app_data();
    check(roaming && orvane::text::path_to_utf8(*roaming) == "C:\\Users\\J\xc3\xbcrgen\\AppData", "roaming_app_data is APPDATA");
    SetEnvironmentVariableW(L"APPDATA", L"");
    check(!roaming_app_data(), "roaming_app_data: an empty APPDATA is not used");

    check(!host_name().empty(), "host_name is known");
    check(LINE_END == "\r\n", "the line end is CR LF");

    // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the f
    // of "fung" would be read into \xbc.
    fs::path folder = fs::temp_directory_path() / orvane::text::path_from_utf8("orvane-pr\xc3\xbc" "fung");
    // Accepts a folder left by an interrupted run.
    fs::create_directories(folder);
    fs::path target = folder / orvane::text::path_from_utf8("settings-\xc3\xbc.json");
    // Next to the target, so the replacement stays within one volume.
    fs::path temp = folder / "settings.tmp";
    write_file(target, "old");
    write_file(temp, "new \xc3\xbc");
    replace_file(temp, target);
    // Binary mode, so that the bytes are compared as written, without line end translation.
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Windows can refuse to replace or delete a file that is still open, and both happen to this
    // one below.
    in.close();
    check(got == "new \xc3\xbc" && !fs::exists(temp), "replace_file moves the new file over the old one (non-ASCII path)");
    check(orvane::text::path_to_utf8(target).find("pr\xc3\xbc" "fung") != std::string::npos, "path_to_utf8 gives UTF-8 back");
    bool threw = false;
    try {
        replace_file(folder / "missing.tmp", target);
    } catch (const fs::filesystem_error&) {
        threw = true;
    }
    check(threw, "replace_file of a missing file fails with a file system error");
    fs::remove_all(folder);
}

void process() {
    namespace fs = std::filesystem;
    // The expected file name is spelled out, so renaming the test program means changing it here
    // too.
    fs::path exe = orvane::platform::executable_path();
    check(exe.filename() == "platform_win_test.exe" && exe.is_absolute(),
          "executable_path is the running program (" + orvane::win32::narrow(exe.wstring()) + ")");

    // Windows matches variable names without regard to case but lists them as they were set; the
    // mixed case shows whether the listing is normalized.
    SetEnvironmentVariableW(L"Tally_Mixed_Case", orvane::win32::widen("M\xc3\xbcller").c_str());
    SetEnvironmentVariableW(L"TALLY_EMPTY_TEST", L"");
    // lower_seen collects two unwanted sights: the name in its original case, and a name beginning
    // with '=', as Windows uses for the current directory of each drive.
    bool upper = false, empty = false, lower_seen = false;
    for (const auto& [name, value] : orvane::platform::environment()) {
        if (name == "TALLY_MIXED_CASE" && value == "M\xc3\xbcller") upper = true;
        if (name == "Tally_Mixed_Case") lower_seen = true;
        if (name == "TALLY_EMPTY_TEST" && value.empty()) empty = true;
        if (!name.empty() && name[0] == '=') lower_seen = true;
    }
    check(upper && !lower_seen, "environment upper-cases names, gives values as UTF-8, skips =C: entries");
    check(empty, "environment keeps a variable set to empty");
    SetEnvironmentVariableW(L"Tally_Mixed_Case", nullptr);
    SetEnvironmentVariableW(L"TALLY_EMPTY_TEST", nullptr);

    check(!orvane::platform::host_name().empty(), "host_name names this computer");
    orvane::platform::ProcessIdentity me = orvane::platform::this_process();
    check(me.id == static_cast<std::int64_t>(GetCurrentProcessId()) && !me.start.empty(),
          "this_process gives the id and the creation time");
    // Comparing with an optional makes "cannot tell" a failure too, here and in the two checks
    // after it.
    check(orvane::platform::process_running(me) == std::optional<bool>(true), "this process runs");
    // Windows reuses process ids, so the start has to match as well. A digit appended to the true
    // start gives the same id with another start.
    check(orvane::platform::process_running({me.id, me.start + "7"}) == std::optional<bool>(false),
          "a process of another start under the same id is not that process");
    check(orvane::platform::process_running({0x7FFFFFF0, "1"}) == std::optional<bool>(false), "an id of no process");
}

// The lock a dump folder is held by: exclusive, its description readable while it is held,
// free once released.
void file_lock() {
    namespace fs = std::filesystem;
    fs::path path = fs::temp_directory_path() / L"orvane-lock-\u00fc.lock";
    // Clears what an earlier run left; a missing file is no error for this overload.
    fs::remove(path);
    auto first = orvane::platform::FileLock::try_lock(path);
    check(first.has_value(), "try_lock takes a free lock (a non-ASCII path)");
    first->describe("2024-06-02 09:00:00\nPC\nprocess 1\n");
    // The second attempt comes from the same process, so the lock has to exclude other holders
    // within a process too.
    check(!orvane::platform::FileLock::try_lock(path).has_value(), "a held lock cannot be taken again");
    check(orvane::platform::FileLock::description(path) == "2024-06-02 09:00:00\nPC\nprocess 1\n",
          "the description reads while the lock is held");
    // Destroying the FileLock is what releases it.
    first.reset();
    // The lock taken here is a temporary that ends with the statement, so the file is free again
    // before it is removed.
    check(orvane::platform::FileLock::try_lock(path).has_value(), "a released lock is free");
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the tests: the child answers with its exit code and leaves, otherwise it
    // would run the suite and start a child of its own.
    if (argc == 2 && std::strcmp(argv[1], "--second-instance") == 0)
        return static_cast<int>(orvane::app::platform::already_running() ? SECOND_INSTANCE_SEES_FIRST
                                                                          : SECOND_INSTANCE_ALONE);
    // Unbuffered, so the lines printed before a crash are not lost.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    protection();
    single_instance();
    memory();
    system_boundary();
    process();
    file_lock();
    std::printf("%s: %d failure(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
