// The local store seen from outside: the storage key without a keyring,
// the identity, the contact book and the history database.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "wendlar/core/crypto.hpp"
#include "wendlar/core/keystore.hpp"

namespace wendlar::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared byte for byte: stderr carries this text plus one more newline, while the README file
// left in the data directory holds exactly this text.
const std::string kNotice =
    "wendlar could not unlock its encryption key from your OS keyring.\n"
    "\n"
    "Your data has NOT been deleted \xe2\x80\x94 the key is stored in your login keyring (macOS Keychain or the\n"
    "Linux Secret Service). Unlock your keyring / log in to your desktop session, then start wendlar\n"
    "again. (On a headless machine, run a Secret Service provider, e.g. gnome-keyring-daemon.)\n";

// Runs the client once in a fresh process, so that whatever a later call sees of an earlier one
// came through the files in `dir`. Entries of `extra` are assigned after isolated_env and win over
// it; the working directory is the temporary one as well.
RunResult run_in(const TempDir& dir, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> extra = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = isolated_env(dir);
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = dir.path();
    return run_client(o);
}

// A file that cannot be opened gives nullopt and an empty file gives an empty string, so a test
// can tell a missing file from one that was emptied.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content; a file that already exists keeps its permission bits. The directory
// must exist. The temporary stream closes at the end of the statement, so the bytes are in the
// file before the next client starts.
void spit(const std::string& path, ByteView bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the key the client made for the default profile, so a client run such as `whoami` has to
// come first. With it the tests can seal books and logs that the client will open as its own.
Key32 device_key(const TempDir& dir) {
    auto bytes = slurp(dir / "data/wendlar-default-devkey.bin");
    // ASSERT_* needs a function returning void, so a bad file is recorded with EXPECT and the
    // fallback below merely lets a missing file get as far as the return.
    EXPECT_TRUE(bytes && bytes->size() == 32);
    return Key32::from_view(as_bytes(bytes.value_or(std::string(32, '\0'))));
}

TEST(LocalStore, WhoamiIsStableAcrossRunsOnTheDeviceKey) {
    TempDir dir;
    auto first = run_in(dir, {"whoami"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_THAT(first.out, StartsWith("profile:         default\nyour identity:   "));
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 3);
    // A second process has to load the stored identity; one made anew would print a different
    // line.
    EXPECT_EQ(run_in(dir, {"whoami"}).out, first.out);
    EXPECT_FALSE(std::filesystem::exists(dir / "data/wendlar-default-oskey-in-keyring.bin"))
        << "no keyring took the key";

    // An empty WENDLAR_PROFILE is taken as a profile with an empty name, not as a request for
    // 'default'.
    auto empty_profile = run_in(dir, {"whoami"}, {{"WENDLAR_PROFILE", ""}});
    EXPECT_THAT(empty_profile.out, StartsWith("profile:         \n"));
    EXPECT_NE(empty_profile.out.substr(18), first.out.substr(24)) << "another profile, another identity";
}

TEST(LocalStore, LockedKeyringEndsWithTheNoticeAndChangesNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir / "data");
    // This marker says that a keyring holds the key. With the marker there and no key to be had,
    // the client must stop: making a new device key would leave the existing data unreadable.
    spit(dir / "data/wendlar-default-oskey-in-keyring.bin", as_bytes("1"));
    // The unknown command gets the same notice and status, which shows that the key is unlocked
    // before the command word is looked at.
    for (const char* word : {"whoami", "no-such-command"}) {
        auto r = run_in(dir, {word});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err, kNotice + "\n") << word;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(dir / "data/wendlar-default-KEYRING-LOCKED-README.txt.bin"), kNotice);
    // The full listing proves that no device key and no identity were made on the way; just the
    // notice and a lock file are added. Directory order is unspecified, hence the sort, in which
    // the capital 'K' comes before the small 'd'.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"wendlar-default-KEYRING-LOCKED-README.txt.bin",
                                        "wendlar-default-devkey.bin.lock", "wendlar-default-oskey-in-keyring.bin"}));
}

TEST(LocalStore, LocalCommandsOnAnEmptyProfile) {
    TempDir dir;
    EXPECT_EQ(run_in(dir, {"contacts"}).out, "(no pinned contacts for profile 'default')\n");
    // The three commands share one message for an unknown contact, and it goes to stderr with
    // nothing on stdout.
    const std::string no_bob = "error: no pinned contact named 'bob' (run 'contacts' to list them)\n";
    for (const char* command : {"verify", "history", "remove"}) {
        auto r = run_in(dir, {command, "bob"}, {{"WENDLAR_PROFILE", "work"}});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, no_bob) << command;
    }
}

// A contact book with the given contacts (key bytes filled with `key_byte`).
Bytes book_of(const Key32& storage_key, std::vector<std::pair<std::string, bool>> contacts) {
    ContactBook book;
    // The fill byte goes up by one for each contact in list order, not name order: {bob, alice}
    // gives bob 0x10 and alice 0x11, which `contacts` prints as 1010 1010 1010 1010 and 1111 1111
    // 1111 1111.
    std::uint8_t b = 0x10;
    for (const auto& [name, verified] : contacts) {
        Contact c;
        c.key.fill(b++);
        c.verified = verified;
        book.emplace(name, c);
    }
    return seal_contacts(book, storage_key).value();
}

TEST(LocalStore, ContactsVerifyAndAnUnopenableBook) {
    TempDir dir;
    ASSERT_EQ(run_in(dir, {"whoami"}).status, 0);
    // Must follow the `whoami` above, which creates the key file; the book is then sealed with the
    // key the client will use to open it.
    const Key32 key = device_key(dir);
    const std::string book = dir / "data/wendlar-default-contacts.bin";
    spit(book, book_of(key, {{"bob", false}, {"alice", true}}));

    EXPECT_EQ(run_in(dir, {"verify", "bob"}).out, "✓ contact 'bob' marked as verified.\n");
    // Bob was put in unverified and first. The listing shows him verified, so the earlier process
    // saved its change, and after alice, so the output is sorted by name.
    EXPECT_EQ(run_in(dir, {"contacts"}).out,
              "pinned contacts (profile 'default'):\n"
              "  alice  ->  1111 1111 1111 1111  [✓ verified]\n"
              "  bob  ->  1010 1010 1010 1010  [✓ verified]\n");

    // A book that does not open is an error naming it, and stays as it is.
    spit(book, book_of(random_secret<32>(), {}));
    const auto before = slurp(book);
    // `contacts` reads the book and `verify` would rewrite it; equal bytes after both show that a
    // book that fails to open is not replaced by an empty or new one.
    for (std::vector<std::string> args : {std::vector<std::string>{"contacts"}, {"verify", "bob"}}) {
        auto r = run_in(dir, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.err, StartsWith("error: contact book " + book)) << args[0];
        EXPECT_EQ(slurp(book), before) << args[0];
    }
}

// The commands that only read work on a profile that cannot be written (a
// read-only mount of its data directory; mounting needs root, and the test
// is skipped without); a command that writes fails naming the file, and so
// does a lock file that is a symbolic link.
TEST(LocalStore, AReadOnlyProfileStillReadsAndLinkedLockFilesAreErrors) {
    TempDir dir;
    ASSERT_EQ(run_in(dir, {"whoami"}).status, 0);
    const std::string data = dir / "data";
    spit(data + "/wendlar-default-contacts.bin", book_of(device_key(dir), {{"bob", false}}));
    // Run once while the directory is still writable, so that the read-only `history` below is not
    // the first to need the history database.
    ASSERT_EQ(run_in(dir, {"history", "bob"}).status, 0);
    const std::string whoami = run_in(dir, {"whoami"}).out;
    // Binding the directory onto itself makes it a mount of its own, so the read-only flag can be
    // set on it without touching the file system around it. Linux ignores MS_RDONLY on the bind
    // call itself, which is why a second mount call has to set it.
    if (::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    const bool read_only = ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // The checks in this block are EXPECTs on purpose: a failing ASSERT would return from the test
    // before the umount and leave a read-only mount under the temporary directory.
    if (read_only) {
        EXPECT_EQ(run_in(dir, {"whoami"}).out, whoami);
        auto contacts = run_in(dir, {"contacts"});
        EXPECT_EQ(contacts.status, 0) << contacts.err;
        EXPECT_THAT(contacts.out, HasSubstr("  bob  ->  "));
        auto history = run_in(dir, {"history", "bob"});
        EXPECT_EQ(history.status, 0) << history.err;
        EXPECT_EQ(history.out, "(no message history with 'bob' for profile 'default')\n");
        auto verify = run_in(dir, {"verify", "bob"});
        EXPECT_EQ(verify.status, 1);
        EXPECT_THAT(verify.err, StartsWith("error: "));
        EXPECT_THAT(verify.err, HasSubstr(data + "/wendlar-default-contacts.bin"));
        EXPECT_THAT(verify.err, HasSubstr("Read-only file system"));
    }
    ::umount(data.c_str());
    // Judged after the umount, because a failing ASSERT returns at once.
    ASSERT_TRUE(read_only) << "cannot remount read-only: " << std::strerror(errno);

    const std::string lock = data + "/wendlar-default-identity.bin.lock";
    // create_symlink fails when the path exists, so a lock file left by the earlier runs has to go
    // first. The directory must be writable again by now.
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(data + "/elsewhere", lock);
    auto linked = run_in(dir, {"whoami"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err, "error: identity: cannot open the lock file " + lock +
                              " (a symbolic link, which is never followed): Too many levels of symbolic links (os "
                              "error 40)\n");
    // The link pointed at a name that did not exist; had the client followed it while creating the
    // lock file, that name would exist now.
    EXPECT_FALSE(std::filesystem::exists(data + "/elsewhere"));
}

TEST(LocalStore, AProfileNameThatCannotNameFilesIsRefusedAtStart) {
    TempDir dir;
    // The profile name becomes part of each file name, as in wendlar-default-identity.bin, so a
    // slash in it would lead to another directory. The refusal comes before the data directory is
    // created.
    auto r = run_in(dir, {"whoami"}, {{"WENDLAR_PROFILE", "work/../x"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: WENDLAR_PROFILE 'work/../x' cannot name a profile: it must not contain '/'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing was touched";
}

TEST(LocalStore, ADeviceKeyFileThatHoldsNoKeyStopsTheStartNamingIt) {
    TempDir dir;
    const std::string data = dir / "data";
    const std::string devkey = data + "/wendlar-default-devkey.bin";
    // The label also selects the case: a first letter 'a' means the dangling link, otherwise the
    // second character decides, '1' for 31 bytes and '3' for 33. Each is one byte off the 32 a key
    // needs, or a path that looks absent when links are followed.
    for (const char* what : {"31 bytes", "33 bytes", "a link to nothing"}) {
        SCOPED_TRACE(what);
        // Each round starts from an empty directory, so the check for a missing identity file
        // cannot be affected by the round before.
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        if (what[0] == 'a')
            std::filesystem::create_symlink(data + "/gone", devkey);
        else
            spit(devkey, Bytes(what[1] == '1' ? 31 : 33, 0x5a));
        auto r = run_in(dir, {"whoami"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith("error: "));
        EXPECT_THAT(r.err, HasSubstr("device-key file " + devkey));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(data + "/wendlar-default-identity.bin"));
        // is_symlink looks at the link itself, whereas exists would follow it and report nothing
        // there. Both branches check that no fresh key was written over the bad one, which would
        // lose any data sealed under the real key.
        if (what[0] == 'a')
            EXPECT_TRUE(std::filesystem::is_symlink(devkey));
        else
            EXPECT_EQ(slurp(devkey)->size(), what[1] == '1' ? 31u : 33u);
    }
}

// Packs records back to back with no count in front: kind (0 is shown as `you>`, 1 as `peer>`),
// time in milliseconds since 1970, text length, text. "hello" takes 1 + 8 + 4 + 5 = 18 bytes
// before sealing.
Bytes legacy_log(const Key32& key, std::vector<std::tuple<std::uint8_t, std::uint64_t, std::string>> records) {
    ByteWriter w;
    for (const auto& [kind, time, text] : records)
        w.u8(kind).u64(time).u32(static_cast<std::uint32_t>(text.size())).text(text);
    return seal_at_rest(key, kMessageLogAtRestLabel, w.view());
}

TEST(LocalStore, HistoryImportsLegacyLogsOnceAndStopsOnAWrongKey) {
    TempDir dir;
    ASSERT_EQ(run_in(dir, {"whoami"}).status, 0);
    const Key32 key = device_key(dir);
    spit(dir / "data/wendlar-default-contacts.bin", book_of(key, {{"bob", false}}));
    const std::string legacy = dir / "data/wendlar-default-history-bob.bin";
    spit(legacy, legacy_log(key, {{0, 0, "hello"}, {1, 86'400'000, "hi"}, {1, 1'700'000'000'123, "later"}}));

    // The stamps are milliseconds shown as whole seconds in UTC: 86'400'000 is one day, hence
    // 1970-01-02, and the 123 ms at the end of the third stamp are dropped.
    const std::string expected =
        "conversation with 'bob' (3 message(s)):\n"
        "  [1970-01-01 00:00:00 UTC] you> hello\n"
        "  [1970-01-02 00:00:00 UTC] peer> hi\n"
        "  [2023-11-14 22:13:20 UTC] peer> later\n";
    auto first = run_in(dir, {"history", "bob"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, expected);
    // The legacy file goes once its rows are in the database, so the second run prints the same
    // three messages from there instead of six.
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_EQ(run_in(dir, {"history", "bob"}).out, expected) << "imported once";

    const auto db = slurp(dir / "data/wendlar-default-history.db");
    ASSERT_TRUE(db);
    EXPECT_THAT(*db, ::testing::Not(StartsWith("SQLite format 3")));
    // Fresh rows can sit in the write-ahead log before they reach the main file, so both are
    // searched for plain text. A log that does not exist reads as empty and passes.
    for (const char* f : {"", "-wal"})
        EXPECT_THAT(slurp(dir / (std::string("data/wendlar-default-history.db") + f)).value_or(""),
                    ::testing::Not(HasSubstr("hello")));

    // Another storage key: the database does not open and is not replaced;
    // with the right key back, every row is still there.
    spit(dir / "data/wendlar-default-devkey.bin", random_secret<32>().view());
    // The contact book does not open under this key either, yet the error expected here is the one
    // that names the database.
    auto wrong = run_in(dir, {"history", "bob"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_THAT(wrong.err, HasSubstr("error: history database " + (dir / "data/wendlar-default-history.db") +
                                     ": wrong key or corrupt file"));
    EXPECT_EQ(wrong.out, "");
    spit(dir / "data/wendlar-default-devkey.bin", key.view());
    EXPECT_EQ(run_in(dir, {"history", "bob"}).out, expected);
}

TEST(LocalStore, AHistoryThatCannotBeReadIsAnErrorAndProfileFilesArePrivate) {
    TempDir dir;
    ASSERT_EQ(run_in(dir, {"whoami"}).status, 0);
    const Key32 key = device_key(dir);
    const std::string data = dir / "data";
    spit(data + "/wendlar-default-contacts.bin", book_of(key, {{"bob", false}}));
    // Makes the client write the book itself; the one from spit has whatever mode the umask gave
    // it, and the mode is checked below.
    ASSERT_EQ(run_in(dir, {"verify", "bob"}).status, 0);
    std::vector<std::tuple<std::uint8_t, std::uint64_t, std::string>> records;
    // 300 texts of 200 bytes are 60'000 bytes, far more than the six 4096-byte pages asked for
    // below, so the conversation spans many pages.
    for (std::uint64_t i = 0; i < 300; ++i)
        records.emplace_back(0, i, std::string(200, static_cast<char>('a' + i % 26)));
    spit(data + "/wendlar-default-history-bob.bin", legacy_log(key, records));
    auto imported = run_in(dir, {"history", "bob"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_THAT(imported.out, StartsWith("conversation with 'bob' (300 message(s)):\n"));

    // At the end of the process the log went into the database file.
    const std::string db = data + "/wendlar-default-history.db";
    // The file may be gone or empty; file_size throws for a missing one, so exists is asked first.
    // Rows still in the log could also hide the damage done to the database file below.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal") && std::filesystem::file_size(db + "-wal") > 0);
    for (const char* name : {"identity", "devkey", "contacts"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data + "/wendlar-default-" + name + ".bin").c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One damaged page of the conversation (the last rows written): an
    // error, not an empty conversation.
    auto bytes = *slurp(db);
    ASSERT_GT(bytes.size(), 6u * 4096);
    // An offset of 3000 from the end lies inside the last 4096-byte page, well away from the first
    // page, which is needed to open the database. One flipped bit must be enough to be noticed.
    bytes[bytes.size() - 3000] ^= 0x01;
    spit(db, as_bytes(bytes));
    auto damaged = run_in(dir, {"history", "bob"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_THAT(damaged.err, StartsWith("error: the message history with 'bob' cannot be read ("));
    EXPECT_EQ(damaged.out, "");
    EXPECT_EQ(*slurp(db), bytes) << "the file is left as it is";
}

TEST(LocalStore, RemoveForgetsTheContactWithItsHistoryAndMedia) {
    TempDir dir;
    ASSERT_EQ(run_in(dir, {"whoami"}).status, 0);
    const Key32 key = device_key(dir);
    const std::string data = dir / "data";
    const std::string book = data + "/wendlar-default-contacts.bin";
    spit(book, book_of(key, {{"bob", true}, {"carol", false}}));
    // Bob's rows are stamped in the future: younger than any timer.
    spit(data + "/wendlar-default-history-bob.bin", legacy_log(key, {{0, 4'000'000'000'000,
                                                                      "\x02"
                                                                      "1718000000-7\x02image/png"},
                                                                     {1, 4'000'000'000'001, "hi"}}));
    // The "\x02" literals stand apart because a hex escape swallows all hex digits that follow,
    // and the 'c' and 'a' of "carol" are such digits, as are those of bob's id; before "image" no
    // split is needed.
    spit(data + "/wendlar-default-history-carol.bin", legacy_log(key, {{1, 5,
                                                                        "\x02"
                                                                        "carol-1\x02image/png"}}));
    // The media names repeat the ids held in the two rows above, 1718000000-7 for bob and carol-1
    // for carol. The name of a media file does not say whose it is; the rows do.
    for (const char* f : {"media-1718000000-7", "media-carol-1", "disappear-bob"})
        spit(data + "/wendlar-default-" + f + ".bin", as_bytes("60"));
    // This run imports bob's log and frees its path, which the next spit uses again. Just the
    // first 34 characters are compared, up to the word "message".
    ASSERT_EQ(run_in(dir, {"history", "bob"}).out.substr(0, 34), "conversation with 'bob' (2 message");
    // A legacy file that does not open stays through the import; remove takes it.
    const std::string legacy = data + "/wendlar-default-history-bob.bin";
    spit(legacy, legacy_log(random_secret<32>(), {{1, 1, "sealed elsewhere"}}));

    // Removing an unknown name must fail without rewriting the book.
    const auto book_before = slurp(book);
    auto absent = run_in(dir, {"remove", "nobody"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(slurp(book), book_before);

    auto removed = run_in(dir, {"remove", "bob"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "removed contact 'bob' and its message history.\n");
    EXPECT_EQ(removed.err, "");
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_FALSE(std::filesystem::exists(data + "/wendlar-default-media-1718000000-7.bin"));
    EXPECT_TRUE(std::filesystem::exists(data + "/wendlar-default-media-carol-1.bin"));
    EXPECT_TRUE(std::filesystem::exists(data + "/wendlar-default-disappear-bob.bin")) << "the timer stays";

    // Status 1 means that bob is no longer a contact at all; a contact without messages would give
    // status 0.
    EXPECT_EQ(run_in(dir, {"history", "bob"}).status, 1);
    // Carol's row and media file survive, so the removal is limited to what belongs to bob.
    EXPECT_THAT(run_in(dir, {"history", "carol"}).out, StartsWith("conversation with 'carol' (1 message(s))"));
    EXPECT_EQ(run_in(dir, {"contacts"}).out,
              "pinned contacts (profile 'default'):\n"
              "  carol  ->  1111 1111 1111 1111  [pinned (unverified)]\n");
    EXPECT_EQ(run_in(dir, {"remove", "bob"}).status, 1);
}

}  // namespace
}  // namespace wendlar::test
