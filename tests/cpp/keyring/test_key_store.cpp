/*
 * Exercises KeyStoreSigner, a signer that keeps one ECDSA P-256 key per alias in a file under a
 * key folder. The tests cover creating the key once and reusing it, races between threads and
 * forked processes that must settle on one key, and signatures checked independently with OpenSSL
 * from the 65-byte public point. Most tests run in a fresh TempDir, then change modes, plant
 * links, FIFOs or damaged files, or swap folders. They then expect a StorageFailed or InvalidKey
 * with an exact text, and nothing made. Several rely on re-reading: a key file changed on disk is
 * loaded and checked again on its next use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "keyring/key_store.hpp"

namespace fs = std::filesystem;
using namespace orvan;
using namespace orvan::keyring;

namespace {

// mkdtemp gives each test its own directory. The destructor restores owner permissions before
// removing because tests chmod folders to modes that could block removal; errors are ignored
// through error_code.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvan-keyring-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, which is why the template is a mutable
        // string passed through data().
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Verifies a DER ECDSA P-256/SHA-256 signature with OpenSSL alone, from the
// 65-byte public point.
bool openssl_verify(const Bytes& point, const Bytes& message, const Bytes& der) {
    // The public key is built from two parameters, the group name prime256v1 and the raw point. If
    // the import fails, ok stays false and verification is reported as failed instead of throwing.
    // Every object is freed on both paths.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // EVP_DigestVerify hashes the message with SHA-256 and expects a DER signature. Only a
        // return of 1 means valid; 0 and negative errors both map to false.
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
             EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// fn must throw a KeyringError of exactly this kind and text. No throw is recorded as a failure;
// any other exception type escapes.
void expect_keyring_error(const std::function<void()>& fn, KeyringError::Kind kind, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "expected KeyringError: " << text;
    } catch (const KeyringError& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.text(), text);
    }
}

// Counts every entry, hidden ones included, so a leftover temporary file would change the count.
std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

// The first signer creates both missing folders and the key, and reports true. A second signer of
// the same alias reports false and loads the same public key.
TEST(KeyStore, KeyFileIsCreatedOnceWithOwnerOnlyModeAndReused) {
    TempDir tmp;
    fs::path dir = tmp.path() / "nested" / "keyring";
    KeyStoreSigner first("deploy-key", dir);
    EXPECT_TRUE(first.load_or_create_key());

    struct stat st {};
    ASSERT_EQ(::stat(first.key_path().c_str(), &st), 0);
    // The key file must be exactly 0600. The folder is only required to have no group or other
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(first.key_path().parent_path(), dir);
    EXPECT_EQ(count_entries(dir), 1u);  // no temporary files left behind

    Bytes pk = first.public_key();
    KeyStoreSigner second("deploy-key", dir);
    EXPECT_FALSE(second.load_or_create_key());
    EXPECT_EQ(second.public_key(), pk);
    EXPECT_EQ(count_entries(dir), 1u);
}

// All signers exist before any thread starts, and each thread spins until go, so the
// load_or_create_key calls overlap. Exactly one may report creation, and all must read the same
// key.
TEST(KeyStore, RacingCreatorsShareOneKey) {
    TempDir tmp;
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<KeyStoreSigner>> signers;
    for (int i = 0; i < kThreads; ++i) signers.push_back(std::make_unique<KeyStoreSigner>("race", tmp.path()));
    std::atomic<int> created{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            if (signers[i]->load_or_create_key()) created.fetch_add(1);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    std::set<Bytes> keys;
    for (auto& s : signers) keys.insert(s->public_key());
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(count_entries(tmp.path()), 1u);
}

// Each child reports through its exit status: 1 created, 0 loaded, 2 threw. _exit skips the test
// framework's exit handlers in the child. The statuses must sum to exactly 1.
TEST(KeyStore, RacingProcessesShareOneKey) {
    TempDir tmp;
    constexpr int kChildren = 6;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 2;
            try {
                KeyStoreSigner s("proc-race", tmp.path());
                rc = s.load_or_create_key() ? 1 : 0;
            } catch (...) {
            }
            ::_exit(rc);
        }
        pids.push_back(pid);
    }
    int created = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2);
        created += WEXITSTATUS(status);
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(count_entries(tmp.path()), 1u);
}

TEST(KeyStore, SignaturesVerifyWithOpenSslFromThePublicPoint) {
    TempDir tmp;
    KeyStoreSigner s("sig", tmp.path());
    // generate_key is given an empty argument; the default behaviour is what is tested.
    s.generate_key({});
    Bytes pk = s.public_key();
    // A 65-byte point starting with 0x04 is the uncompressed form: the prefix plus two 32-byte
    // coordinates.
    ASSERT_EQ(pk.size(), 65u);
    EXPECT_EQ(pk[0], 0x04);

    // An empty message, a short one and a 10000-byte one. Each signature must verify, and
    // appending a single byte must break it.
    for (const Bytes& msg : {Bytes{}, bytes("hello"), Bytes(10000, 0xAB)}) {
        Bytes sig = s.sign(msg);
        // A DER ECDSA P-256 signature is at most 72 bytes: two integers of up to 33 bytes each
        // plus their headers.
        ASSERT_LE(sig.size(), 72u);
        EXPECT_EQ(sig[0], 0x30);  // DER sequence
        EXPECT_TRUE(openssl_verify(pk, msg, sig));
        Bytes other = msg;
        other.push_back(1);
        EXPECT_FALSE(openssl_verify(pk, other, sig));
    }
}

// Signing contexts are pooled per loaded key: threads signing at once each
// get a working context, and a key replaced on disk is signed with from the
// next signature on, never with a context of the old key.
TEST(KeyStore, ConcurrentSignaturesVerifyAndFollowAReplacedKey) {
    TempDir tmp;
    KeyStoreSigner s("pool", tmp.path());
    // A second signer of the same alias is used to replace the key behind s's back.
    KeyStoreSigner other("pool", tmp.path());
    s.generate_key({});
    // Two rounds, so the pool is checked again after the key has been replaced once.
    for (int round = 0; round < 2; ++round) {
        const Bytes pk = s.public_key();
        std::vector<std::thread> threads;
        std::atomic<int> good{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    Bytes msg = bytes("component " + std::to_string(t) + "/" + std::to_string(i));
                    if (openssl_verify(pk, msg, s.sign(msg))) ++good;
                }
            });
        }
        for (auto& th : threads) th.join();
        // 8 threads each signing 25 messages gives the expected 200 good signatures.
        EXPECT_EQ(good.load(), 200) << "round " << round;
        // Replace the key through another signer of the same alias.
        other.delete_key();
        other.generate_key({});
        // s picks up the replacement with no reload call, and its next signature no longer
        // verifies against the old point.
        ASSERT_NE(s.public_key(), pk);
        EXPECT_FALSE(openssl_verify(pk, bytes("after"), s.sign(bytes("after"))));
    }
}

// With no key file, sign, public_key and delete_key throw KeyNotFound naming the alias, while
// key_exists just returns false.
TEST(KeyStore, MissingKeyErrorsNameTheAlias) {
    TempDir tmp;
    KeyStoreSigner s("absent-key", tmp.path());
    const std::string text = "Key not found: absent-key";
    expect_keyring_error([&] { s.sign(bytes("x")); }, KeyringError::Kind::KeyNotFound, text);
    expect_keyring_error([&] { s.public_key(); }, KeyringError::Kind::KeyNotFound, text);
    expect_keyring_error([&] { s.delete_key(); }, KeyringError::Kind::KeyNotFound, text);
    EXPECT_FALSE(s.key_exists());

    s.generate_key({});
    EXPECT_TRUE(s.key_exists());
    Bytes pk = s.public_key();
    // generate_key on an existing key throws KeyAlreadyExists and leaves the stored key untouched.
    expect_keyring_error([&] { s.generate_key({}); }, KeyringError::Kind::KeyAlreadyExists,
                         "Key already exists: absent-key");
    EXPECT_EQ(s.public_key(), pk);  // not overwritten

    s.delete_key();
    EXPECT_FALSE(s.key_exists());
    expect_keyring_error([&] { s.sign(bytes("x")); }, KeyringError::Kind::KeyNotFound, text);
}

// b reads the key before a deletes and regenerates it, then sees a's new key with no explicit
// reload.
TEST(KeyStore, KeyReplacedOnDiskIsPickedUp) {
    TempDir tmp;
    KeyStoreSigner a("rot", tmp.path());
    KeyStoreSigner b("rot", tmp.path());
    a.generate_key({});
    Bytes old_pk = b.public_key();
    a.delete_key();
    a.generate_key({});
    EXPECT_NE(b.public_key(), old_pk);
    EXPECT_EQ(b.public_key(), a.public_key());
}

// The file holds text that is not a key. With mode 0600 it passes the permission check and fails
// only on parsing.
TEST(KeyStore, DamagedKeyFileIsReportedAndKept) {
    TempDir tmp;
    KeyStoreSigner s("bad", tmp.path());
    {
        std::ofstream f(s.key_path());
        f << "not a key";
    }
    ASSERT_EQ(::chmod(s.key_path().c_str(), 0600), 0);  // private, as a key file must be
    // A damaged file throws instead of being overwritten with a fresh key.
    EXPECT_THROW(s.load_or_create_key(), KeyringError);
    // sign is only checked for its kind if it throws; InvalidKey is expected then.
    try {
        s.sign(bytes("x"));
    } catch (const KeyringError& e) {
        EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    }
    // The damaged file is kept byte for byte.
    std::ifstream f(s.key_path());
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, "not a key");
}

// A key folder writable by everyone is refused with StorageFailed before anything is created in
// it.
TEST(KeyStore, RefusesFolderWritableByOthers) {
    TempDir tmp;
    fs::path dir = tmp.path() / "shared";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    KeyStoreSigner s("k", dir);
    try {
        s.load_or_create_key();
        ADD_FAILURE() << "expected StorageFailed";
    } catch (const KeyringError& e) {
        EXPECT_EQ(e.kind(), KeyringError::Kind::StorageFailed);
    }
    EXPECT_EQ(count_entries(dir), 0u);
}

// Whoever may rename entries in the folder holding the key folder can move
// the key folder aside and have a new key made: such a folder is refused
// before a key is made in it or read from it, unless it is sticky.
TEST(KeyStore, FolderHoldingTheKeyFolderIsOursAndClosedToOthers) {
    // Any group or other write bit without the sticky bit is refused; 0702 has only the
    // other-write bit. Sticky 01777 and 01770 pass, as does 0755. Both orders are tried, so
    // refusal holds whether or not a key already exists.
    const struct {
        mode_t mode;
        bool refused;
    } cases[] = {{0777, true}, {0770, true}, {0702, true}, {01777, false}, {01770, false}, {0755, false}};
    for (const auto& c : cases) {
        for (bool key_made_first : {false, true}) {
            TempDir tmp;
            const fs::path data = tmp.path() / "data";
            ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
            if (key_made_first) ASSERT_TRUE(KeyStoreSigner("k", data / "keyring").load_or_create_key());
            ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
            KeyStoreSigner s("k", data / "keyring");
            if (!c.refused) {
                // When accepted, true means a key was made now, which happens only if none was
                // made earlier.
                EXPECT_EQ(s.load_or_create_key(), !key_made_first);
                continue;
            }
            char mode[8];
            // The mode is formatted as four octal digits (0702 gives "0702") to match the error
            // text.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            const std::string text = "Storage failed: folder " + data.string() +
                                     " holding the key folder is owned or writable by another user (owner uid " +
                                     std::to_string(::geteuid()) + ", mode " + mode + ")";
            expect_keyring_error([&] { s.load_or_create_key(); }, KeyringError::Kind::StorageFailed, text);
            expect_keyring_error([&] { s.generate_key({}); }, KeyringError::Kind::StorageFailed, text);
            // Nothing made in it: neither the key folder nor a key.
            EXPECT_EQ(fs::exists(data / "keyring"), key_made_first);
            if (key_made_first) EXPECT_EQ(count_entries(data / "keyring"), 1u);
        }
    }
}

// A symbolic link of another user's on the way to the key folder (planted
// where a folder is expected) is refused before anything is made or read
// through it, at the key folder or above it; one of ours is followed.
TEST(KeyStore, RefusesALinkOfAnotherUserOnTheWay) {
    // Giving a link to uid 65534 takes lchown as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    // The link stands first as the key folder's parent, then one level higher.
    for (const char* below : {"keyring", "data/keyring"}) {
        TempDir tmp;
        const fs::path target = tmp.path() / "elsewhere";
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        const fs::path link = tmp.path() / "link";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        KeyStoreSigner s("k", link / below);
        const std::string text = "Storage failed: folder " + link.string() +
                                 " is a symbolic link of another user (owner uid 65534, mode 0777)";
        expect_keyring_error([&] { s.load_or_create_key(); }, KeyringError::Kind::StorageFailed, text);
        expect_keyring_error([&] { s.generate_key({}); }, KeyringError::Kind::StorageFailed, text);
        EXPECT_EQ(count_entries(target), 0u) << below;
        // Once the link is ours again, the same path is followed and a key is made.
        ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        EXPECT_TRUE(KeyStoreSigner("k", link / below).load_or_create_key()) << below;
    }
}

TEST(KeyStore, FoldersItMakesArePrivateWhateverTheUmask) {
    // umask 0000 would leave new folders open, and 0277 would leave them unwritable. Either way
    // they must end up exactly 0700. The umask is restored before any assertion can return early.
    for (mode_t mask : {0000, 0277}) {
        TempDir tmp;
        const mode_t saved = ::umask(mask);
        KeyStoreSigner s("k", tmp.path() / "a" / "b" / "keyring");
        const bool made = s.load_or_create_key();
        ::umask(saved);
        ASSERT_TRUE(made);
        for (const fs::path& dir : {tmp.path() / "a", tmp.path() / "a" / "b", tmp.path() / "a" / "b" / "keyring"}) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << dir << " under umask " << mask;
        }
    }
}

TEST(KeyStore, AliasesNeverLeaveTheFolderAndStayDistinct) {
    TempDir tmp;
    // Aliases with traversal, slashes, dot names, the empty string, an embedded NUL, a
    // percent-encoded dot, UTF-8, lengths 1000 and 1001, and a "~sha256-" prefix. All twelve must
    // map to distinct file names that stay directly in the folder and fit a file-name length.
    const std::vector<std::string> aliases = {
        "../../etc/passwd", "a/b", ".", "..", "", std::string("nul\0byte", 8), "a.b", "a%2Eb",
        "\xC3\xA9t\xC3\xA9", std::string(1000, 'x'), std::string(1001, 'x'), "~sha256-abc",
    };
    std::set<std::string> names;
    for (const auto& alias : aliases) {
        std::string name = key_file_name(alias);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos) << name;
        EXPECT_NE(name[0], '.') << name;
        EXPECT_LT(name.size(), 255u);
        names.insert(name);
        KeyStoreSigner s(alias, tmp.path());
        EXPECT_EQ(s.key_path().parent_path(), tmp.path());
        s.generate_key({});
        EXPECT_TRUE(fs::is_regular_file(s.key_path()));
    }
    EXPECT_EQ(names.size(), aliases.size());
    // Every alias gets its own key file, so the folder holds exactly as many entries as there are
    // aliases.
    EXPECT_EQ(count_entries(tmp.path()), aliases.size());
}

// Unset or non-UTF-8 gives /tmp/orvan-persist-keyring. An absolute value gets /keyring appended. A
// relative value resolves against the current directory, and an empty value is the current
// directory itself. The caller's environment is restored at the end.
TEST(KeyStore, DefaultFolderFollowsDataDir) {
    const char* saved = std::getenv("ORVAN_DATA_DIR");
    std::string saved_value = saved ? saved : "";
    ::unsetenv("ORVAN_DATA_DIR");
    EXPECT_EQ(default_key_directory(), fs::path("/tmp/orvan-persist-keyring"));
    ::setenv("ORVAN_DATA_DIR", "/srv/orvan", 1);
    EXPECT_EQ(default_key_directory(), fs::path("/srv/orvan/keyring"));
    ::setenv("ORVAN_DATA_DIR", "rel", 1);
    EXPECT_EQ(default_key_directory(), fs::current_path() / "rel" / "keyring");
    ::setenv("ORVAN_DATA_DIR", "", 1);  // the working directory, still absolute
    EXPECT_EQ(default_key_directory(), fs::current_path() / "keyring");
    ::setenv("ORVAN_DATA_DIR", "\xFF\xFE", 1);
    EXPECT_EQ(default_key_directory(), fs::path("/tmp/orvan-persist-keyring"));
    if (saved) ::setenv("ORVAN_DATA_DIR", saved_value.c_str(), 1);
    else ::unsetenv("ORVAN_DATA_DIR");
}

TEST(KeyStore, DescribesItsStorageTruthfully) {
    TempDir tmp;
    KeyStoreSigner s("desc", tmp.path());
    // The descriptor is the software-file variant holding the key path. The attestation names that
    // path, and a challenge changes nothing in it.
    StorageDescriptor d = s.storage_descriptor();
    EXPECT_EQ(d, StorageDescriptor(StorageDescriptor::SoftwareFile{s.key_path()}));
    EXPECT_EQ(keyring_path(d), s.key_path().string());
    EXPECT_EQ(keyring_storage_kind(d), "software_file");
    EXPECT_EQ(s.algorithm(), ClassicalAlgorithm::EcdsaP256);
    EXPECT_EQ(s.hardware_type(), HardwareType::SoftwareOnly);
    EXPECT_EQ(s.attestation().storage, "software-file:" + s.key_path().string());
    EXPECT_EQ(s.attestation_for_challenge(bytes("challenge")), s.attestation());
}

// A key is read only from a folder and a file private to this user, through
// the descriptors that were checked; anything else is refused with the path,
// never used. (Files of another user need root: the Python suite has those.)
TEST(KeyStore, LoadRefusesKeysOthersCouldHavePlantedOrRead) {
    struct Case {
        std::string name;
        // edit changes the key folder, the key file or a path beside the folder, after a good key
        // was made. text is the part of the message after the path.
        std::function<void(const fs::path& dir, const fs::path& key, const fs::path& elsewhere)> edit;
        KeyringError::Kind kind;
        std::string text;  // after the path
    };
    // Folder modes with group or other write are refused. File modes with any group or other bit
    // are refused, since 0601 fails too. A symbolic link in the key's place is refused even when
    // it points at a valid key, and a FIFO is reported as InvalidKey rather than blocking the
    // read.
    const std::vector<Case> cases = {
        {"folder 0777", [](auto& d, auto&, auto&) { ::chmod(d.c_str(), 0777); }, KeyringError::Kind::StorageFailed,
         " is owned or writable by another user (owner uid " + std::to_string(::geteuid()) + ", mode 0777)"},
        {"folder 0730", [](auto& d, auto&, auto&) { ::chmod(d.c_str(), 0730); }, KeyringError::Kind::StorageFailed,
         " is owned or writable by another user (owner uid " + std::to_string(::geteuid()) + ", mode 0730)"},
        {"file 0644", [](auto&, auto& k, auto&) { ::chmod(k.c_str(), 0644); }, KeyringError::Kind::StorageFailed,
         " is open to group or others (owner uid " + std::to_string(::geteuid()) + ", mode 0644)"},
        {"file 0601", [](auto&, auto& k, auto&) { ::chmod(k.c_str(), 0601); }, KeyringError::Kind::StorageFailed,
         " is open to group or others (owner uid " + std::to_string(::geteuid()) + ", mode 0601)"},
        {"symlink to a good key",
         [](auto&, auto& k, auto& e) {
             fs::rename(k, e);
             fs::create_symlink(e, k);
         },
         KeyringError::Kind::StorageFailed, " is a symbolic link"},
        {"dangling symlink", [](auto&, auto& k, auto& e) { fs::remove(k), fs::create_symlink(e, k); },
         KeyringError::Kind::StorageFailed, " is a symbolic link"},
        // A FIFO in the key's place is not waited on.
        {"fifo",
         [](auto&, auto& k, auto&) {
             fs::remove(k);
             ::mkfifo(k.c_str(), 0600);
         },
         KeyringError::Kind::InvalidKey, " is not a P-256 key file"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path dir = tmp.path() / "keyring";
        KeyStoreSigner first("k", dir);
        ASSERT_TRUE(first.load_or_create_key());
        c.edit(dir, first.key_path(), tmp.path() / "elsewhere.pem");
        // Folder cases name the key folder, the others the key file. The kind decides the message
        // prefix.
        const bool on_folder = c.name.starts_with("folder");
        const std::string text = std::string(c.kind == KeyringError::Kind::InvalidKey ? "Invalid key: " : "Storage failed: ") +
                                 (on_folder ? "key folder " : "key file ") +
                                 (on_folder ? dir : first.key_path()).string() + c.text;
        // A fresh signer with nothing cached. key_exists throws here too, rather than answering
        // false.
        KeyStoreSigner again("k", dir);
        expect_keyring_error([&] { again.load_or_create_key(); }, c.kind, text);
        expect_keyring_error([&] { again.public_key(); }, c.kind, text);
        expect_keyring_error([&] { again.key_exists(); }, c.kind, text);
        ::chmod(dir.c_str(), 0700);
    }
}

// Folder 0755, with others only reading, and file 0400 both count as private, so the same key
// loads.
TEST(KeyStore, PrivateFolderAndFileStillLoadTheSameKey) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "keyring";
    KeyStoreSigner first("k", dir);
    ASSERT_TRUE(first.load_or_create_key());
    const Bytes pk = first.public_key();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(first.key_path().c_str(), 0400), 0);
    KeyStoreSigner again("k", dir);
    EXPECT_FALSE(again.load_or_create_key());
    EXPECT_EQ(again.public_key(), pk);
    // The key read stays in use while its file is unchanged; once the file
    // changes it is read again, and checked again.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // The folder is now 0777, but the file is unchanged, so the key already read is returned
    // without a new check.
    EXPECT_EQ(again.public_key(), pk);
    // Moving the file's write time one second on marks it changed. The next use reads it again,
    // checks the folder again and refuses.
    fs::last_write_time(again.key_path(), fs::last_write_time(again.key_path()) + std::chrono::seconds(1));
    expect_keyring_error([&] { again.public_key(); }, KeyringError::Kind::StorageFailed,
                         "Storage failed: key folder " + dir.string() +
                             " is owned or writable by another user (owner uid " +
                             std::to_string(::geteuid()) + ", mode 0777)");
}

// The key folder is reached once and used through its descriptor from then
// on: a data folder swapped for another deployment's after the signer
// reached it (by whoever may rename it) never lends its key, and removals
// and new keys happen in the folder reached.
TEST(KeyStore, KeepsToTheFolderItReachedWhenThePathIsSwapped) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data", other = tmp.path() / "other", moved = tmp.path() / "moved";
    KeyStoreSigner s("k", data / "keyring");
    ASSERT_TRUE(s.load_or_create_key());
    const Bytes pk = s.public_key();
    // A second deployment's key is made under other/keyring, then the two data folders are swapped
    // by renaming.
    ASSERT_TRUE(KeyStoreSigner("k", other / "keyring").load_or_create_key());
    fs::rename(data, moved);
    fs::rename(other, data);
    // The key file changed on disk: it is read again, from the folder reached.
    const fs::path ours = moved / "keyring" / key_file_name("k");
    fs::last_write_time(ours, fs::last_write_time(ours) + std::chrono::seconds(1));
    // s still returns its own key, read from the moved folder through the descriptor it holds, not
    // from the path now pointing at the other deployment.
    EXPECT_EQ(s.public_key(), pk);
    EXPECT_TRUE(openssl_verify(pk, bytes("m"), s.sign(bytes("m"))));
    // Deleting removes only the key in the folder reached; the other deployment's key under data
    // stays.
    s.delete_key();
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(data / "keyring" / key_file_name("k")));
    // The new key is also made in the moved folder, so each folder ends with one entry.
    s.generate_key({});
    EXPECT_TRUE(fs::exists(ours));
    EXPECT_EQ(count_entries(moved / "keyring"), 1u);
    EXPECT_EQ(count_entries(data / "keyring"), 1u);
}

// Every folder on the way to the key folder is ours or root's and closed to
// others (unless sticky), including those a link of ours leads through;
// nothing is made below one that is not.
TEST(KeyStore, EveryFolderOnTheWayIsOursAndClosedToOthers) {
    const struct {
        mode_t mode;
        bool through_link;
        bool refused;
    } cases[] = {{0777, false, true}, {0770, false, true}, {0707, false, true}, {01777, false, false},
                 {0755, false, false}, {0777, true, true},  {0755, true, false}};
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path up = tmp.path() / "up";
        ASSERT_EQ(::mkdir(up.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(up.c_str(), c.mode), 0);
        fs::path data = up / "data";
        if (c.through_link) {
            fs::create_symlink(up, tmp.path() / "link");
            data = tmp.path() / "link" / "data";
        }
        KeyStoreSigner s("k", data / "keyring");
        if (!c.refused) {
            EXPECT_TRUE(s.load_or_create_key()) << c.mode;
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        // Even when reached through the link, the message names the real folder up on the way to
        // the path as given.
        const std::string text = "Storage failed: folder " + up.string() + " on the way to " + data.string() +
                                 " is owned or writable by another user (owner uid " + std::to_string(::geteuid()) +
                                 ", mode " + mode + ")";
        expect_keyring_error([&] { s.load_or_create_key(); }, KeyringError::Kind::StorageFailed, text);
        // Nothing, not even the data folder, is created under a refused folder.
        EXPECT_EQ(count_entries(up), 0u) << c.mode;
    }
}
