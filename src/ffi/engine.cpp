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
#include "core/key_text.hpp"
#include "core/locale_free.hpp"
#include "federation/directory.hpp"
#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"
#include "keyring/key_store.hpp"
#include "keyring/private_folders.hpp"
#include "scrub/scrubber.hpp"
#include "store/dsn_redaction.hpp"
#include "store/open_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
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
    // The deployment key's id is the scrub key of every trace row and the
    // local key's is a directory key: both are bounded as every directory
    // key id is, so what the engine stamps it can also register and list.
    if (auto why = key_text_too_long(name, id, kMaxKeyIdBytes); !why.empty()) raise(PyExc_ValueError, why);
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

class BootstrapLockError : public std::runtime_error {
public:
    explicit BootstrapLockError(const std::string& text) : std::runtime_error("bootstrap lock: " + text) {}
};

// Descriptors of open lock files. A lock taken with flock belongs to the
// open file description, which a child forked while one is open shares: the
// lock would stay held for as long as that child lives. So a forked child
// closes its copies at once (which never releases the lock while the
// parent's descriptor stays open), and no child ever holds a lock of the
// engine's.
class LockDescriptors {
public:
    // Runs `make`, which returns a new descriptor or -1, so that no fork
    // falls between the descriptor's making and its registration. `make`
    // only makes a few system calls on local files.
    template <class F>
    static int open(F&& make) {
        install();
        std::lock_guard guard(mutex());
        const int fd = make();
        if (fd >= 0) fds().push_back(fd);
        return fd;
    }

    // Closes a descriptor `open` made (in a child, where it is closed
    // already, it does nothing).
    static void close(int fd) {
        std::lock_guard guard(mutex());
        if (std::erase(fds(), fd) != 0) ::close(fd);
    }

private:
    static std::mutex& mutex() {
        static NeverDestroyed<std::mutex> m;
        return *m;
    }
    static std::vector<int>& fds() {
        static NeverDestroyed<std::vector<int>> v;
        return *v;
    }
    static void in_child() {
        for (int fd : fds()) ::close(fd);
        fds().clear();
    }
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            lock_across_forks<&LockDescriptors::mutex>();
            quiesce_around_forks(nullptr, nullptr, &in_child);
        });
    }
};

// How long Engine() waits for another engine's bootstrap lock:
// ORVAN_BOOTSTRAP_LOCK_WAIT seconds when set, else 30 s. The lock is held
// only while a deployment key is loaded or made, which takes milliseconds;
// a holder that keeps it longer is stuck, and naming it beats waiting.
double bootstrap_lock_wait_seconds() {
    constexpr double kDefault = 30.0, kMost = 3600.0;
    const char* v = std::getenv("ORVAN_BOOTSTRAP_LOCK_WAIT");
    if (v == nullptr) return kDefault;
    // Plain decimal digits with at most one point: no sign, exponent,
    // hexadecimal or infinity.
    const std::string_view text(v);
    const bool plain = std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
                       std::count(text.begin(), text.end(), '.') <= 1;
    double seconds = -1.0;
    if (plain) std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (!(seconds >= 0.0 && seconds <= kMost))
        throw BootstrapLockError("ORVAN_BOOTSTRAP_LOCK_WAIT must be a number of seconds from 0 to 3600");
    return seconds;
}

// Who holds the flock of the file open as `fd`, from /proc/locks: "pid N
// (command, uid U)", or what is known of it.
std::string lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "a process not known here";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, type, kind, access, where;
        long pid = 0;
        in >> id >> type;
        if (type == "->" || type != "FLOCK") continue;  // a waiter, or a lock of another kind
        in >> kind >> access >> pid >> where;
        unsigned major_no = 0, minor_no = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) continue;
        if (major_no != major(st.st_dev) || minor_no != minor(st.st_dev) || inode != st.st_ino) continue;
        if (pid <= 0) return "a process of another PID namespace";
        const std::string proc = "/proc/" + std::to_string(pid);
        std::string command;
        std::getline(std::ifstream(proc + "/comm"), command);
        struct stat pst {};
        std::string who = "pid " + std::to_string(pid);
        if (::stat(proc.c_str(), &pst) == 0)
            who += " (" + (command.empty() ? std::string("?") : command) + ", uid " + std::to_string(pst.st_uid) + ")";
        return who;
    }
    return "a process not known here";
}

using Clock = std::chrono::steady_clock;

// Takes the lock of the open lock file `fd`, waiting until `deadline` at
// most (`wait` seconds from the start); past that the refusal names the
// file and its holder. A host signal handler that raises meanwhile (Ctrl+C,
// an alarm) ends the wait: its exception is raised in place of the refusal.
void take_lock(int fd, const std::filesystem::path& path, Clock::time_point deadline, double wait) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw BootstrapLockError(path.string() + ": " + std::strerror(errno));
        const auto now = Clock::now();
        if (now >= deadline) {
            throw BootstrapLockError("gave up after " + shortest_text(wait) + " s waiting for " + path.string() +
                                     ", held by " + lock_holder(fd));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        if (host_signal_raised()) throw BootstrapLockError("the wait for " + path.string() + " was interrupted");
    }
}

// The open lock file; closing it releases the lock.
//
// The lock is only ever awaited on a file that no other user controls: it
// sits in the data folder, reached by a checked walk (see
// keyring/private_folders.hpp) and used through its descriptor from then on,
// and the file is a regular file of ours with no other name, opened without
// following a symbolic link, that others may not write.
// It is then given mode 0600 if the umask left it narrower; one that others
// may still read (as earlier versions left it under the usual umask), and so
// may have open, is replaced by a fresh private file, whose lock no one else
// can hold. Anything else is refused naming the path, its owner and its
// mode, never waited on; a lock another engine holds for longer than the
// bounded wait is refused naming its holder.
class LockFile {
public:
    LockFile(const keyring::Folder& folder, const std::string& name, const std::filesystem::path& path, double wait) {
        const int dfd = folder.fd();
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
        // The lock holds only on the file the path names once it is
        // granted: one replaced meanwhile (see open_checked) is let go and
        // the path looked at again.
        try {
            for (int round = 1;; ++round) {
                fd_ = LockDescriptors::open([&] { return open_checked(dfd, name, path, round >= kRounds); });
                if (fd_ < 0) continue;
                take_lock(fd_, path, deadline, wait);
                struct stat held {}, named {};
                if (::fstat(fd_, &held) != 0) throw BootstrapLockError(path.string() + ": " + std::strerror(errno));
                if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) break;
                LockDescriptors::close(std::exchange(fd_, -1));
            }
        } catch (...) {
            if (fd_ >= 0) LockDescriptors::close(fd_);
            fd_ = -1;
            throw;
        }
    }
    ~LockFile() {
        if (fd_ >= 0) LockDescriptors::close(fd_);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    // How often the name is looked at again when what it named changed
    // while it was opened (another engine replacing it, or another user's
    // entry coming and going in a sticky folder) before that is refused.
    static constexpr int kRounds = 64;

    // The lock file, checked and open; -1 to look again (unless
    // `last_round`, which refuses instead).
    static int open_checked(int dfd, const std::string& name, const std::filesystem::path& path, bool last_round) {
        struct stat st {};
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
        auto failed = [&](int err) {
            return BootstrapLockError(path.string() + ": " + std::strerror(err) + keyring::found_at(dfd, name, path));
        };
        // Looked at before it is opened, so that nothing but a regular file
        // is ever opened (a FIFO or a device could block or act on open).
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
        else if (errno != ENOENT) throw failed(errno);
        const int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            // Put there since it was looked at (or refused by the kernel's
            // own rules for files of others in sticky folders).
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) check(st);
            else if (errno == ENOENT && !last_round) return -1;  // something came and went
            throw failed(err);
        }
        try {
            if (::fstat(fd, &st) != 0) throw failed(errno);
            check(st);
            if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
                // Others could open it (as earlier versions left it under
                // the usual umask), and whoever did may hold it open, and its
                // lock with it, for ever: narrowing its mode takes neither
                // away, so a fresh private file takes its place.
                const int fresh = private_file_in_place_of(dfd, name, st, failed, last_round);
                ::close(fd);
                return fresh;
            }
            // 0600 whatever the umask made of it.
            if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) throw failed(errno);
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
    template <class Failed>
    static int private_file_in_place_of(int dfd, const std::string& name, const struct stat& was, Failed& failed,
                                        bool last_round) {
        std::string temp;
        const int fd = keyring::make_private_temp_file(dfd, name + ".new-", temp);
        if (fd < 0) throw failed(errno);
        struct stat now {};
        int err = 0;
        if (::fchmod(fd, 0600) != 0) err = errno;
        else if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
        else if (!same_file(now, was)) err = -1;
        else if (::renameat(dfd, temp.c_str(), dfd, name.c_str()) == 0) return fd;
        else err = errno;
        ::unlinkat(dfd, temp.c_str(), 0);
        ::close(fd);
        if ((err == -1 || err == ENOENT) && !last_round) return -1;
        throw failed(err == -1 ? EAGAIN : err);
    }

    int fd_ = -1;
};

std::shared_ptr<keyring::HardwareSigner> create_signer_under_lock(const std::string& signing_key_id) {
    // The data folder is reached once; the lock and the key folder are used
    // through its descriptor from then on, never by name.
    const keyring::DataFolderLayout layout = keyring::data_folder_layout();
    const std::filesystem::path path = layout.folder / layout.lock_name;
    const double wait = bootstrap_lock_wait_seconds();
    keyring::Folder folder;
    try {
        folder = keyring::open_private_folder(layout.folder, true, keyring::holding("the lock"));
    } catch (const keyring::FolderRefused& e) {
        throw BootstrapLockError(e.what());
    }
    LockFile lock(folder, layout.lock_name, path, wait);
    events::debug(kEngineTarget, "orvan-persist: bootstrap flock acquired",
                  {{"lock_path", keyring::path_to_text(path)}});
    try {
        return keyring::create_platform_signer(signing_key_id, folder, layout.key_folder_name);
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
    if (dsn.kind == DsnKind::Refused) raise(PyExc_ValueError, store::unrecognized_dsn_text(args.dsn));
    check_configuration(args);

    // 3. Open and migrate the store.
    try {
        engine->backend = run_blocking([&]() -> store::StoreBackend {
            // A wait for another opener's migration lock (or, on SQLite,
            // for another connection's lock on the file) ends when a host
            // signal handler raises (Ctrl+C, an alarm): its exception is
            // raised in place of the opening's failure.
            if (dsn.kind == DsnKind::Postgres)
                return store::open_postgres_store(args.dsn,
                                                  store::embedded_migrations(store::MigrationBackend::Postgres),
                                                  std::nullopt, &host_signal_raised);
            return store::open_sqlite_store(args.dsn, dsn.in_memory,
                                            store::embedded_migrations(store::MigrationBackend::Sqlite),
                                            &host_signal_raised);
        });
    } catch (const store::StoreOpenBusy& e) {
        raise(module_exception("Transient"), e.what());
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
