// Opening an engine (`Engine.__new__` behind the binding layer) and
// releasing its record.
//
// Construction order: task pool, store (opened and migrated with the
// interpreter lock released), deployment signer (created or loaded under the
// machine-wide bootstrap file lock, also without the interpreter lock), its
// storage report, the scrubber, the local identity, the start-up
// post-quantum sweep, and last the local signer installed into the store's
// slot.  A failure at any step releases what was built so far, the pool last.
#include "ffi/py.hpp"

#include "ffi/engine.hpp"
#include "ffi/method.hpp"

#include "core/events.hpp"
#include "core/utf8.hpp"
#include "federation/directory.hpp"
#include "keyring/private_folders.hpp"
#include "scrub/scrubber.hpp"
#include "store/open_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>


namespace orvan::ffi {


namespace {

constexpr std::string_view kEngineTarget = "orvan_persist::engine";

// Holds the host object when no host scrubber support is linked in; every
// scrub is refused, so a batch is never stored unscrubbed by mistake.
class UnwiredHostScrubber final : public scrub::Scrubber, public HostObjectHolder {
public:
    explicit UnwiredHostScrubber(PyObject* object) : object_(object) { Py_INCREF(object_); }
    ~UnwiredHostScrubber() override { release_object(object_); }
    int visit_host_objects(visitproc visit, void* arg) const override {
        Py_VISIT(object_);
        return 0;
    }
    void clear_host_objects() const override {
        PyObject* object = std::exchange(object_, nullptr);
        Py_XDECREF(object);
    }
    std::uint64_t scrub(ingest::BatchEnvelope&) const override {
        throw scrub::ScrubError::internal("host scrubber support is not available in this build");
    }

private:
    mutable PyObject* object_;
};

// ---------------------------------------------------------------------------
// Connection strings
// ---------------------------------------------------------------------------

enum class DsnKind { Postgres, Sqlite, Refused };

struct DsnClass {
    DsnKind kind = DsnKind::Refused;
    bool in_memory = false;
};

DsnClass classify_dsn(std::string_view dsn) {
    if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) return {DsnKind::Postgres, false};
    if (dsn.starts_with("sqlite://"))
        return {DsnKind::Sqlite, dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:"};
    if (dsn == "sqlite::memory:") return {DsnKind::Sqlite, true};
    return {};
}

// The scheme of a refused connection string as it was written ("mysql://",
// "sqlite:"), when it can be named without quoting anything its writer may
// have meant as a secret: a plain word (a letter, then letters, digits, '+',
// '-' or '.') before "//", or before ':' alone in a string without '@' (where
// the word may be the user of "user:password@host"). Nothing else of the
// string is ever quoted.
std::optional<std::string_view> plain_scheme(std::string_view dsn) {
    constexpr std::size_t kLongestScheme = 32;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t i = 0;
    while (i < dsn.size() && i <= kLongestScheme &&
           (letter(dsn[i]) || (i > 0 && ((dsn[i] >= '0' && dsn[i] <= '9') || dsn[i] == '+' || dsn[i] == '-' ||
                                         dsn[i] == '.'))))
        ++i;
    if (i == 0 || i > kLongestScheme || i == dsn.size() || dsn[i] != ':') return std::nullopt;
    const std::size_t slashes = dsn.substr(i + 1, 2).find_first_not_of('/');
    const std::size_t n = slashes == std::string_view::npos ? std::min<std::size_t>(2, dsn.size() - i - 1) : slashes;
    if (n < 2 && dsn.find('@') != std::string_view::npos) return std::nullopt;
    return dsn.substr(0, i + 1 + n);
}

std::string unrecognized_dsn_text(std::string_view dsn) {
    const auto scheme = plain_scheme(dsn);
    return "unrecognized dsn scheme" + (scheme ? ": " + std::string(*scheme) : std::string()) +
           " (expected `postgresql://\xE2\x80\xA6`, `postgres://\xE2\x80\xA6`, `sqlite:///\xE2\x80\xA6`, "
           "or `sqlite::memory:`)";
}

// The longest key id the engine takes, in bytes: every key id it stores
// (the deployment key's as the scrub key of each trace row, the local key's
// in the directory) is indexed on PostgreSQL, whose index rows hold at most
// 2704 bytes, its other columns included.
constexpr std::size_t kLongestKeyId = 2048;

// Refuses, before anything is opened, a configuration text the engine
// cannot use as given: one holding U+0000, which PostgreSQL text cannot
// hold and at which a connection string or a file name would end.
void check_configuration_text(std::string_view name, std::string_view value, std::string_view why) {
    if (value.find('\0') != std::string_view::npos)
        raise(PyExc_ValueError, std::string(name) + " holds U+0000, which " + std::string(why));
}

// A key id the engine stores with what it writes, on either backend alike.
void check_key_id(std::string_view name, std::string_view id) {
    check_configuration_text(name, id, "cannot be stored");
    if (id.size() > kLongestKeyId)
        raise(PyExc_ValueError, std::string(name) + " is longer than " + std::to_string(kLongestKeyId) +
                                    " bytes, which cannot be stored");
}

void check_configuration(const EngineArgs& args) {
    constexpr std::string_view kNoFileName = "no file name can hold";
    check_configuration_text("dsn", args.dsn, "no connection string can hold");
    check_key_id("signing_key_id", args.signing_key_id);
    if (args.local_key_id) check_key_id("local_key_id", *args.local_key_id);
    if (args.local_key_path) check_configuration_text("local_key_path", *args.local_key_path, kNoFileName);
    if (args.local_pqc_key_id) check_key_id("local_pqc_key_id", *args.local_pqc_key_id);
    if (args.local_pqc_key_path)
        check_configuration_text("local_pqc_key_path", *args.local_pqc_key_path, kNoFileName);
}

// ---------------------------------------------------------------------------
// Bootstrap lock
// ---------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    return utf8_valid_prefix(reinterpret_cast<const unsigned char*>(s.data()), s.size()) == s.size();
}

// One name in /tmp for every user: the lock only serialises the making of a
// deployment key in the key folder beside it, which is one user's alone, so
// a second user's engine is refused there (naming the file's owner) as it is
// at that key folder, never kept waiting; such users set ORVAN_DATA_DIR.
std::filesystem::path bootstrap_lock_path() {
    const char* dir = std::getenv("ORVAN_DATA_DIR");
    if (!dir || !valid_utf8(dir)) return "/tmp/orvan-persist-bootstrap.lock";
    return std::filesystem::path(dir) / ".persist-bootstrap.lock";
}

class BootstrapLockError : public std::runtime_error {
public:
    explicit BootstrapLockError(const std::string& text) : std::runtime_error("bootstrap lock: " + text) {}
};

// The open lock file; closing it releases the lock.
//
// The lock is only ever awaited on a file that no other user controls: the
// folder holding it is ours (or root's) and others cannot rename entries in
// it (unless it is sticky, as /tmp is), and the file is a regular file of
// ours with no other name, opened without following a symbolic link, that
// others may not write.
// It is then given mode 0600 if the umask left it narrower; one that others
// may still read (as earlier versions left it under the usual umask), and so
// may have open, is replaced by a fresh private file, whose lock no one else
// can hold. Anything else is refused naming the path, its owner and its
// mode, never waited on.
class LockFile {
public:
    explicit LockFile(const std::filesystem::path& path) {
        std::filesystem::path holder = path.parent_path();
        std::filesystem::path link;
        struct stat link_st {};
        if (keyring::link_of_another_user(holder, link, link_st))
            throw BootstrapLockError("folder " + link.string() + " is a symbolic link of another user" +
                                     keyring::owner_and_mode(link_st));
        if (!holder.empty()) {
            std::filesystem::path failed;
            if (int err = keyring::make_private_directories(holder, failed)) throw BootstrapLockError(std::strerror(err));
        } else {
            holder = ".";
        }
        const int dfd = ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) throw BootstrapLockError(std::strerror(errno));
        try {
            // The lock holds only on the file the path names once it is
            // granted: one replaced meanwhile (see open_checked) is let go
            // and the path looked at again.
            for (;;) {
                fd_ = open_checked(dfd, holder, path);
                if (fd_ < 0) continue;
                while (::flock(fd_, LOCK_EX) != 0) {
                    if (errno != EINTR) throw BootstrapLockError(std::strerror(errno));
                }
                struct stat held {}, named {};
                if (::fstat(fd_, &held) != 0) throw BootstrapLockError(std::strerror(errno));
                if (::fstatat(dfd, path.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    same_file(held, named))
                    break;
                ::close(fd_);
                fd_ = -1;
            }
        } catch (...) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            ::close(dfd);
            throw;
        }
        ::close(dfd);
    }
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    static int open_checked(int dfd, const std::filesystem::path& holder, const std::filesystem::path& path) {
        struct stat st {};
        if (::fstat(dfd, &st) != 0) throw BootstrapLockError(std::strerror(errno));
        if (!keyring::safe_holding_folder(st))
            throw BootstrapLockError("folder " + holder.string() + " holding the lock is owned or writable by another user" +
                                     keyring::owner_and_mode(st));
        const std::string name = path.filename().string();
        auto check = [&](const struct stat& s) {
            const char* wrong = nullptr;
            if (S_ISLNK(s.st_mode)) wrong = " is a symbolic link";
            else if (!S_ISREG(s.st_mode)) wrong = " is not a regular file";
            else if (s.st_uid != ::geteuid()) wrong = " is owned by another user";
            else if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0) wrong = " is writable by group or others";
            // A second name of a file of ours (a hard link planted beside
            // it) would have its mode narrowed through the lock's name.
            else if (s.st_nlink != 1) wrong = " has more than one link";
            if (wrong) throw BootstrapLockError(path.string() + wrong + keyring::owner_and_mode(s));
        };
        // Looked at before it is opened, so that nothing but a regular file
        // is ever opened (a FIFO or a device could block or act on open).
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
        else if (errno != ENOENT) throw BootstrapLockError(std::strerror(errno));
        const int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            // Put there since it was looked at (or refused by the kernel's
            // own rules for files of others in sticky folders).
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
            throw BootstrapLockError(std::strerror(err));
        }
        try {
            if (::fstat(fd, &st) != 0) throw BootstrapLockError(std::strerror(errno));
            check(st);
            if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
                // Others could open it (as earlier versions left it under
                // the usual umask), and whoever did may hold it open, and its
                // lock with it, for ever: narrowing its mode takes neither
                // away, so a fresh private file takes its place.
                const int fresh = private_file_in_place_of(dfd, name, st);
                ::close(fd);
                return fresh;
            }
            // 0600 whatever the umask made of it.
            if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) throw BootstrapLockError(std::strerror(errno));
        } catch (...) {
            ::close(fd);
            throw;
        }
        return fd;
    }

    static bool same_file(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // Puts a new file of mode 0600 in place of `name`, as long as that is
    // still the file `was`, and returns it open; -1 when `name` was replaced
    // meanwhile (by another engine doing the same), to be looked at again.
    static int private_file_in_place_of(int dfd, const std::string& name, const struct stat& was) {
        std::string temp;
        int fd = -1;
        std::random_device random;
        for (int attempt = 0; fd < 0; ++attempt) {
            temp = name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(random());
            fd = ::openat(dfd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && (errno != EEXIST || attempt == 8)) throw BootstrapLockError(std::strerror(errno));
        }
        struct stat now {};
        int err = 0;
        if (::fchmod(fd, 0600) != 0) err = errno;
        else if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
        else if (!same_file(now, was)) err = -1;
        else if (::renameat(dfd, temp.c_str(), dfd, name.c_str()) == 0) return fd;
        else err = errno;
        ::unlinkat(dfd, temp.c_str(), 0);
        ::close(fd);
        if (err == -1 || err == ENOENT) return -1;
        throw BootstrapLockError(std::strerror(err));
    }

    int fd_ = -1;
};

std::shared_ptr<keyring::HardwareSigner> create_signer_under_lock(const std::string& signing_key_id) {
    std::filesystem::path path = bootstrap_lock_path();
    LockFile lock(path);
    events::debug(kEngineTarget, "orvan-persist: bootstrap flock acquired",
                  {{"lock_path", keyring::path_to_text(path)}});
    try {
        return keyring::create_platform_signer(signing_key_id);
    } catch (const keyring::KeyringError& e) {
        throw std::runtime_error("orvan-keyring: " + e.text());
    }
}

[[noreturn]] void raise_local_signer_error(const LocalSignerError& e) {
    MappedLocalSignerError m = map_local_signer_error(e);
    raise(m.exception == MappedLocalSignerError::Exception::ValueError ? PyExc_ValueError : PyExc_RuntimeError,
          m.message);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

std::unique_ptr<orvan::Engine> open_engine(const EngineArgs& args) {
    auto engine = std::make_unique<orvan::Engine>();

    // 1. The pool of background workers.
    try {
        engine->runtime = std::make_shared<TaskPool>(2);
    } catch (const std::system_error& e) {
        raise(PyExc_RuntimeError, std::string("task pool: ") + e.what());
    }

    // 2. The connection string.
    DsnClass dsn = classify_dsn(args.dsn);
    if (dsn.kind == DsnKind::Refused) raise(PyExc_ValueError, unrecognized_dsn_text(args.dsn));
    check_configuration(args);

    // 3. Open and migrate the store.
    try {
        engine->backend = run_blocking([&]() -> store::StoreBackend {
            if (dsn.kind == DsnKind::Postgres) return store::open_postgres_store(args.dsn);
            return store::open_sqlite_store(args.dsn, dsn.in_memory);
        });
    } catch (const store::StoreOpenError& e) {
        raise(PyExc_RuntimeError, e.what());
    }

    // 4. The deployment key id.
    engine->signing_key_id = args.signing_key_id;

    // 5. The deployment signer, under the bootstrap lock.
    try {
        engine->signer = run_blocking([&] { return create_signer_under_lock(engine->signing_key_id); });
    } catch (const BootstrapLockError& e) {
        raise(PyExc_RuntimeError, e.what());
    } catch (const PyErrSet&) {
        throw;
    } catch (const InternalFault&) {
        throw;
    } catch (const std::runtime_error& e) {
        raise(PyExc_RuntimeError, e.what());
    }
    if (!engine->signer) throw InternalFault("the platform signer factory returned no signer");

    // 6. Tell where the deployment key lives.  On this platform it is a
    //    software key file, never a hardware key.
    {
        keyring::StorageDescriptor descriptor = engine->signer->storage_descriptor();
        bool hardware = std::holds_alternative<keyring::StorageDescriptor::Hardware>(descriptor.value);
        std::string_view variant = keyring::keyring_storage_kind(descriptor);
        events::info(keyring::kTargetEngine, "orvan-persist: signer initialised",
                     {{"signing_key_id", engine->signing_key_id},
                      {"hardware_backed", hardware},
                      {"variant", hardware ? std::string_view("hardware") : variant}});
        keyring::report_signer_storage(descriptor, engine->signing_key_id);
    }

    // 8. The scrubber.
    if (args.scrubber) {
        HostScrubberFactory make = host_scrubber_factory();
        engine->scrubber = make ? make(args.scrubber) : std::make_shared<UnwiredHostScrubber>(args.scrubber);
        if (!engine->scrubber) throw InternalFault("the host scrubber factory returned no scrubber");
    } else {
        engine->scrubber = std::make_shared<scrub::NullScrubber>();
    }

    // 9-10. The local identity.
    bool has_id = args.local_key_id.has_value();
    bool has_path = args.local_key_path.has_value();
    if (has_id != has_path)
        raise(PyExc_ValueError, "local_key_id and local_key_path must both be provided or both omitted");
    if (!has_id && (args.local_pqc_key_id || args.local_pqc_key_path))
        raise(PyExc_ValueError, "local_pqc_key_* requires local_key_id + local_key_path");
    if (has_id) {
        std::optional<std::filesystem::path> pqc_path;
        if (args.local_pqc_key_path) pqc_path = std::filesystem::path(*args.local_pqc_key_path);
        try {
            engine->local_signer = load_local_signer(*args.local_key_id, std::filesystem::path(*args.local_key_path),
                                                     args.local_pqc_key_id, pqc_path);
        } catch (const LocalSignerError& e) {
            raise_local_signer_error(e);
        }
    }

    // 11. The start-up post-quantum sweep (PostgreSQL with a local
    //     post-quantum key only).
    federation::start_pqc_sweep_on_init(engine->spawner(), engine->backend, engine->local_signer,
                                        args.pqc_sweep_on_init);

    // 12. Install the local signer where the audit operations read it.
    auto mutable_local = std::const_pointer_cast<LocalSigner>(engine->local_signer);
    if (auto pg = engine->pg()) {
        if (mutable_local) pg->local_signer.set(mutable_local);
    } else if (auto sq = engine->sqlite()) {
        engine->sqlite_audit = std::make_shared<SqliteAuditHandle>(sq->connection());
        if (mutable_local) engine->sqlite_audit->local_signer.set(mutable_local);
    }
    return engine;
}

const EngineFactoryRegistration kEngineFactory(&open_engine);

}  // namespace
}  // namespace orvan::ffi
