// The device token's protection off Windows: a libsodium box under a per-user key file bound
// to the computer's machine id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "orvane/values/errors.h"
#include "orvane_app/platform/protect.h"
#include "support/temp_folder.h"

namespace orvane::app::platform {
namespace {

using orvane::testing::TempFolder;

// The one text for each way unprotect can fail below, so the message alone does not tell a wrong
// key from a damaged token.
const std::string ON_THIS_COMPUTER = "the saved pairing cannot be read on this computer; pair this PC again";

// Copies the characters as they are, without a terminating zero, so the sizes compared below are
// the text's own.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Returns the message of the AppError that the call throws. If nothing is thrown it returns a
// marker that matches no expected message; an exception of another type passes through and fails
// the test.
std::string app_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no AppError)";
}

TEST(KeyFileProtector, GivesTheBytesBackAndMakesAPrivateKeyOnFirstUse) {
    TempFolder folder;
    KeyFileProtector protector(folder / "token.key", "machine-a");
    // Constructing the protector touches no file; the key appears with the first protect.
    EXPECT_FALSE(std::filesystem::exists(folder / "token.key"));

    // The rows cover the ends of the size range as well as plain text: nothing at all, and 10000
    // bytes.
    struct Row {
        const char* name;
        Bytes clear;
    } rows[] = {
        {"ascii token", bytes("dt_4f8a1c2e9b7d4e0a8c3f")},
        {"utf-8", bytes("t\xc3\xbc\xf0\x9f\x98\x80")},
        {"empty", Bytes{}},
        {"10000 bytes", Bytes(10000, 0x5a)},
    };
    for (const auto& row : rows) {
        Bytes sealed = protector.protect(row.clear);
        // libsodium's box adds a 24-byte nonce and a 16-byte tag, 40 bytes in all. The 23-byte
        // ascii token becomes 63 bytes, and the empty one still becomes 40.
        EXPECT_EQ(sealed.size(), row.clear.size() + 40) << row.name;  // nonce and tag
        EXPECT_EQ(protector.unprotect(sealed), row.clear) << row.name;
    }
    // A fresh nonce every time: the same token never gives the same text twice.
    EXPECT_NE(protector.protect(bytes("same")), protector.protect(bytes("same")));

    struct stat info {};
    // Stops the test on failure, since the checks below would otherwise read a structure that was
    // never filled.
    ASSERT_EQ(::stat((folder / "token.key").c_str(), &info), 0);
    // The mask leaves just the permission bits: the owner may read and write, and group and others
    // have no access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file is the bare 32-byte key, with no header or text around it.
    EXPECT_EQ(info.st_size, 32);
    // The clear token is nowhere in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(orvane::testing::read_file(entry.path()).find("dt_4f8a1c2e"), std::string::npos) << entry.path();
}

TEST(KeyFileProtector, ATokenDoesNotOpenUnderAnotherKeyOrOnAnotherComputer) {
    TempFolder folder;
    KeyFileProtector original(folder / "token.key", "machine-a");
    Bytes sealed = original.protect(bytes("dt_secret"));

    Bytes flipped = sealed;
    // Byte 30 lies behind the 24-byte nonce, so this changes the box itself; byte 0 below lies in
    // the nonce.
    flipped[30] ^= 0x01;
    Bytes nonce_flipped = sealed;
    nonce_flipped[0] ^= 0x80;
    // Of 9 + 40 = 49 bytes 48 remain, still more than nonce and tag need, so a check for the
    // minimum length would not catch this one.
    Bytes cut(sealed.begin(), sealed.end() - 1);

    // The calls capture by reference and run later in the loop, so the changed copies above must
    // stay alive and unaltered until then.
    struct Row {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"another machine id", [&] { KeyFileProtector(folder / "token.key", "machine-b").unprotect(sealed); }},
        {"no machine id", [&] { KeyFileProtector(folder / "token.key", "").unprotect(sealed); }},
        {"the key file of another user", [&] {
             // The second protector has to make its own key first. Otherwise its unprotect would
             // fail for want of a key file and not because the key is a different one.
             KeyFileProtector other(folder / "other.key", "machine-a");
             other.protect(bytes("makes its own key"));
             other.unprotect(sealed);
         }},
        {"a byte of the box changed", [&] { original.unprotect(flipped); }},
        {"a byte of the nonce changed", [&] { original.unprotect(nonce_flipped); }},
        {"cut short", [&] { original.unprotect(cut); }},
        {"shorter than a nonce", [&] { original.unprotect(bytes("short")); }},
        {"empty", [&] { original.unprotect(Bytes{}); }},
    };
    for (const auto& row : rows) EXPECT_EQ(app_error_of(row.call), ON_THIS_COMPUTER) << row.name;
    // The refused attempts must not have changed the key file or the protector.
    EXPECT_EQ(original.unprotect(sealed), bytes("dt_secret")) << "the original still opens it";
}

TEST(KeyFileProtector, ALostKeyIsNotReplacedWhenReadingAndANewKeyOpensNoOldToken) {
    TempFolder folder;
    KeyFileProtector protector(folder / "token.key", "machine-a");
    Bytes sealed = protector.protect(bytes("dt_secret"));

    std::filesystem::remove(folder / "token.key");
    // With the key gone, reading gives the same message as a wrong key. A key made at this point
    // could not open the token anyway.
    EXPECT_EQ(app_error_of([&] { protector.unprotect(sealed); }), ON_THIS_COMPUTER);
    EXPECT_FALSE(std::filesystem::exists(folder / "token.key")) << "reading makes no key";

    // Protecting, unlike reading, does make a new key when there is none.
    Bytes fresh = protector.protect(bytes("dt_new"));
    EXPECT_EQ(protector.unprotect(fresh), bytes("dt_new"));
    // The new key is a different one, so the old token stays closed and the PC has to be paired
    // again.
    EXPECT_EQ(app_error_of([&] { protector.unprotect(sealed); }), ON_THIS_COMPUTER);
}

TEST(KeyFileProtector, ADamagedKeyFileIsNeitherUsedNorOverwritten) {
    TempFolder folder;
    // Nine bytes where a key has 32.
    orvane::testing::write_file(folder / "token.key", "too short");
    KeyFileProtector protector(folder / "token.key", "machine-a");
    std::string message = app_error_of([&] { protector.protect(bytes("dt_secret")); });
    // rfind from position 0 that returns 0 means "starts with". The rest of the message holds the
    // path, which differs from run to run.
    EXPECT_EQ(message.rfind("the device token cannot be protected on this computer: cannot write the key file ", 0), 0u)
        << message;
    EXPECT_NE(message.find("token.key"), std::string::npos) << message;
    // Left as found: overwriting the file would destroy whatever could still be recovered from it.
    EXPECT_EQ(orvane::testing::read_file(folder / "token.key"), "too short");
}

TEST(KeyFileProtector, AKeyFolderThatCannotBeMadeFailsWithItsReason) {
    TempFolder folder;
    orvane::testing::write_file(folder / "plain-file", "x");
    // The key's parent is a regular file, so no folder can be made there whatever rights the user
    // has. The reason that follows the prefix comes from the system, so the test does not fix its
    // wording.
    KeyFileProtector protector(folder / "plain-file" / "token.key", "machine-a");
    std::string message = app_error_of([&] { protector.protect(bytes("dt_secret")); });
    EXPECT_EQ(message.rfind("the device token cannot be protected on this computer: ", 0), 0u) << message;
}

TEST(KeyFileProtector, ProtectorsRacingToMakeTheKeyAllEndWithTheSameKey) {
    TempFolder folder;
    constexpr int THREADS = 8;
    // Sized before the threads start, so that each thread writes its own element and no lock or
    // reallocation comes into play.
    std::vector<Bytes> sealed(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own protector, so the key file is the one thing they share and
            // the race has to be settled there.
            KeyFileProtector protector(folder / "token.key", "machine-a");
            sealed[static_cast<std::size_t>(i)] = protector.protect(bytes("token " + std::to_string(i)));
        });
    for (auto& t : threads) t.join();
    // Opens the tokens with the key that ended up on disk. A thread that had sealed with a key
    // that lost the race would fail in the loop below.
    KeyFileProtector reader(folder / "token.key", "machine-a");
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(reader.unprotect(sealed[static_cast<std::size_t>(i)]), bytes("token " + std::to_string(i))) << i;
    // No temporary key file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
    // Just token.key itself.
    EXPECT_EQ(files, 1);
}

TEST(KeyFileProtector, TheUserProtectorKeepsItsKeyInTheDataFolderAndUsesTheMachineId) {
    TempFolder folder;
    auto protector = user_protector(folder.path());
    Bytes sealed = protector->protect(bytes("dt_secret"));
    EXPECT_TRUE(std::filesystem::exists(folder / "token.key"));
    // A second protector for the same folder opens the token, so nothing needed for reading lives
    // only in the first object.
    EXPECT_EQ(user_protector(folder.path())->unprotect(sealed), bytes("dt_secret"));
    // Building the protector by hand shows what user_protector combines: token.key in the given
    // folder and this computer's machine id. The next check alters the id alone and must fail.
    EXPECT_EQ(KeyFileProtector(folder / "token.key", machine_id()).unprotect(sealed), bytes("dt_secret"));
    EXPECT_EQ(app_error_of([&] { KeyFileProtector(folder / "token.key", machine_id() + "x").unprotect(sealed); }),
              ON_THIS_COMPUTER);
}

}  // namespace
}  // namespace orvane::app::platform
