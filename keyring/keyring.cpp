/*
 * Implements the keyring's text helpers, signer factories and start-up storage report. A
 * StorageDescriptor is turned into debug text, a path or a kind token by visiting its variant with
 * an Overloaded set of lambdas, one per alternative. The factories build a file-backed
 * KeyStoreSigner, refuse when hardware is demanded, and log each stage. create_platform_signer
 * runs three steps in a fixed order: it announces, then builds, then loads or creates the key.
 * report_signer_storage reads ORVAN_PERSIST_KEYRING_PATH_OK once and emits an info or warn event
 * chosen by the descriptor's alternative.
 */
#include "keyring/keyring.hpp"

#include <cstdlib>

#include "core/events.hpp"
#include "keyring/key_store.hpp"
#include "keyring/text.hpp"

namespace orvan::keyring {

// Returns the enumerator's own spelling. The switch has no default, so a value outside 1..12, such
// as static_cast<HardwareType>(0) or 13, falls out of it and gets "?".
std::string_view name_of(HardwareType t) noexcept {
    switch (t) {
        case HardwareType::AndroidKeystore: return "AndroidKeystore";
        case HardwareType::AndroidStrongbox: return "AndroidStrongbox";
        case HardwareType::IosSecureEnclave: return "IosSecureEnclave";
        case HardwareType::TpmDiscrete: return "TpmDiscrete";
        case HardwareType::TpmFirmware: return "TpmFirmware";
        case HardwareType::IntelSgx: return "IntelSgx";
        case HardwareType::SoftwareOnly: return "SoftwareOnly";
        case HardwareType::AwsCloudHsm: return "AwsCloudHsm";
        case HardwareType::AzureHsm: return "AzureHsm";
        case HardwareType::GcpCloudHsm: return "GcpCloudHsm";
        case HardwareType::YubiHsm: return "YubiHsm";
        case HardwareType::MacOsSecureEnclave: return "MacOsSecureEnclave";
    }
    return "?";
}

// Same scheme for the scope: a byte of 3 or more matches no case and yields "?".
std::string_view name_of(KeyringScope s) noexcept {
    switch (s) {
        case KeyringScope::User: return "User";
        case KeyringScope::System: return "System";
        case KeyringScope::Unknown: return "Unknown";
    }
    return "?";
}

namespace {

// Builds the display text that KeyringError stores. Kinds with a detail append it after a fixed
// prefix: SigningFailed with "timeout" gives "Signing failed: timeout", and an empty detail leaves
// "Signing failed: " with its trailing space. NoHardware and the two authentication kinds ignore
// the detail. A kind value outside the enumerators returns the bare detail.
std::string error_text(KeyringError::Kind kind, const std::string& d) {
    using K = KeyringError::Kind;
    switch (kind) {
        case K::NoHardware: return "No hardware security module available on this platform";
        case K::HardwareNotAvailable: return "Hardware not available: " + d;
        case K::KeyNotFound: return "Key not found: " + d;
        case K::KeyAlreadyExists: return "Key already exists: " + d;
        case K::KeyGenerationFailed: return "Key generation failed: " + d;
        case K::SigningFailed: return "Signing failed: " + d;
        case K::AttestationFailed: return "Attestation failed: " + d;
        case K::AuthenticationRequired: return "User authentication required";
        case K::AuthenticationFailed: return "User authentication failed";
        case K::HardwareError: return "Hardware security error: " + d;
        case K::PlatformError: return "Platform error: " + d;
        case K::Serialization: return "Serialization error: " + d;
        case K::InvalidConfiguration: return "Invalid configuration: " + d;
        case K::NotSupported: return "Operation not supported: " + d;
        case K::InitializationFailed: return "Initialization failed: " + d;
        case K::InvalidKey: return "Invalid key: " + d;
        case K::StorageFailed: return "Storage failed: " + d;
        case K::OperationFailed: return "Operation failed: " + d;
    }
    return d;
}

// Debug form of a string: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Switching on the unsigned value keeps bytes 0x80 and above out of the control test
        // below, so multi-byte UTF-8 sequences are copied through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

// Merges several lambdas into one callable that has all of their operator() overloads, so
// std::visit picks the one whose parameter matches the active alternative. The deduction guide
// below lets it be built from a braced list of lambdas.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// text_ is computed here from kind_ and detail_. This relies on the declaration order kind_,
// detail_, text_; reordering the members would read detail_ before it is moved in. what() hands
// out a pointer into text_ that lives as long as the error.
KeyringError::KeyringError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(error_text(kind_, detail_)) {}

// Every path this file puts into an event, a debug string or a returned text passes through here.
std::string path_to_text(const std::filesystem::path& p) { return detail::utf8_lossy(p.native()); }

// Each alternative prints as its name followed by its fields in braces. Strings and paths go
// through debug_quoted, and an optional blob path prints as Some("...") or None. For example, a
// system-scope OS keyring prints as SoftwareOsKeyring { backend: "file", scope: System }, while
// InMemory prints as its bare name.
std::string debug_string(const StorageDescriptor& d) {
    return std::visit(
        Overloaded{
            [](const StorageDescriptor::Hardware& h) {
                std::string blob = h.blob_path ? "Some(" + debug_quoted(path_to_text(*h.blob_path)) + ")" : "None";
                return "Hardware { hardware_type: " + std::string(name_of(h.hardware_type)) + ", blob_path: " + blob +
                       " }";
            },
            [](const StorageDescriptor::SoftwareFile& f) {
                return "SoftwareFile { path: " + debug_quoted(path_to_text(f.path)) + " }";
            },
            [](const StorageDescriptor::SoftwareOsKeyring& k) {
                return "SoftwareOsKeyring { backend: " + debug_quoted(k.backend) +
                       ", scope: " + std::string(name_of(k.scope)) + " }";
            },
            [](const StorageDescriptor::InMemory&) { return std::string("InMemory"); },
        },
        d.value);
}

// Only a SoftwareFile path or a present Hardware blob path yields text. OS-keyring storage,
// in-memory storage and a hardware key without a blob give nullopt.
std::optional<std::string> keyring_path(const StorageDescriptor& d) {
    if (auto* h = std::get_if<StorageDescriptor::Hardware>(&d.value)) {
        if (h->blob_path) return path_to_text(*h->blob_path);
        return std::nullopt;
    }
    if (auto* f = std::get_if<StorageDescriptor::SoftwareFile>(&d.value)) return path_to_text(f->path);
    return std::nullopt;
}

// Hardware splits on whether a blob path exists, and the OS keyring splits on its scope. Unknown
// breaks out of the switch, and so does any out-of-range scope value; both reach
// software_os_keyring_unknown.
std::string_view keyring_storage_kind(const StorageDescriptor& d) noexcept {
    return std::visit(Overloaded{
                          [](const StorageDescriptor::Hardware& h) -> std::string_view {
                              return h.blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
                          },
                          [](const StorageDescriptor::SoftwareFile&) -> std::string_view { return "software_file"; },
                          [](const StorageDescriptor::SoftwareOsKeyring& k) -> std::string_view {
                              switch (k.scope) {
                                  case KeyringScope::User: return "software_os_keyring_user";
                                  case KeyringScope::System: return "software_os_keyring_system";
                                  case KeyringScope::Unknown: break;
                              }
                              return "software_os_keyring_unknown";
                          },
                          [](const StorageDescriptor::InMemory&) -> std::string_view { return "in_memory"; },
                      },
                      d.value);
}

// Plain prefix test on the path as given, not made absolute. "/tmp" alone and "/home2/x" do not
// match, because neither begins with a listed prefix including its slash, and a relative path
// never matches.
bool is_ephemeral_seed_path(const std::filesystem::path& p) {
    std::string text = path_to_text(p);
    for (std::string_view prefix : {"/home/", "/root/", "/tmp/", "/var/cache/", "/var/tmp/"}) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

namespace {

// Shared body of both create_hardware_signer overloads; the make callback decides where the
// KeyStoreSigner keeps its key. The hardware check comes before make runs, so with
// require_hardware set no signer is constructed. Afterwards the descriptor and key path are only
// logged; nothing here loads or creates the key.
template <class Make>
std::shared_ptr<HardwareSigner> create_key_store_signer(std::string_view alias, bool require_hardware, Make&& make) {
    // The capability fields are fixed values, not probed.
    events::info(kTargetFactory, "create_hardware_signer: starting",
               {{"hardware_type", name_of(HardwareType::SoftwareOnly)},
                {"has_hardware", false},
                {"require_hardware", require_hardware}});
    // Thrown with an empty detail, which NoHardware's text does not use.
    if (require_hardware) throw KeyringError(KeyringError::Kind::NoHardware);
    events::info(kTargetFactory, "Using file key store signer", {});
    // Held as KeyStoreSigner so that key_path(), which HardwareSigner does not declare, is
    // reachable. It converts to the base pointer on return.
    std::shared_ptr<KeyStoreSigner> signer = make();
    auto descriptor = signer->storage_descriptor();
    events::info(kTargetFactory, "create_hardware_signer: storage descriptor declared",
               {{"alias", std::string(alias)},
                {"hardware_type", name_of(signer->hardware_type())},
                {"descriptor", debug_string(descriptor)},
                {"is_hardware_backed", false},
                {"disk_path", path_to_text(signer->key_path())}});
    return signer;
}

// Casts without a check, so the signer must come from create_hardware_signer, which builds
// KeyStoreSigner objects only. load_or_create_key returns true when it made a new key, and that
// choice picks the event message.
std::shared_ptr<HardwareSigner> load_or_create(std::string_view alias, std::shared_ptr<HardwareSigner> signer) {
    auto& store = static_cast<KeyStoreSigner&>(*signer);
    bool created = store.load_or_create_key();
    events::info(kTargetLibrary, created ? "Platform signer: key created" : "Platform signer: key loaded",
               {{"alias", std::string(alias)}, {"path", path_to_text(store.key_path())}});
    return signer;
}

// Called before the signer is built, so these two events precede the factory's own.
void announce_platform_signer(std::string_view alias) {
    events::info(kTargetLibrary, "Platform signer: detected capabilities",
               {{"hardware_type", name_of(HardwareType::SoftwareOnly)}, {"has_hardware", false}});
    events::info(kTargetLibrary, "Platform signer: attempting hardware signer (alias=" + std::string(alias) + ")", {});
}

}  // namespace

// The key directory comes from default_key_directory(). The lambda captures alias by reference,
// which holds because make runs inside this call.
std::shared_ptr<HardwareSigner> create_hardware_signer(std::string_view alias, bool require_hardware) {
    return create_key_store_signer(alias, require_hardware, [&] {
        return std::make_shared<KeyStoreSigner>(std::string(alias), default_key_directory());
    });
}

// Here the key folder is named inside a data folder the caller already opened. data_folder and
// key_folder_name are captured by reference and need only outlive this call.
std::shared_ptr<HardwareSigner> create_hardware_signer(std::string_view alias, bool require_hardware,
                                                       const Folder& data_folder, const std::string& key_folder_name) {
    return create_key_store_signer(alias, require_hardware, [&] {
        return std::make_shared<KeyStoreSigner>(std::string(alias), data_folder, key_folder_name);
    });
}

// require_hardware is false, so the factory never reaches its NoHardware throw. Failures come from
// building the signer or from load_or_create_key.
std::shared_ptr<HardwareSigner> create_platform_signer(std::string_view alias) {
    announce_platform_signer(alias);
    return load_or_create(alias, create_hardware_signer(alias, false));
}

// Same three steps as the one-argument overload, in the same order: announce, build, then load or
// create.
std::shared_ptr<HardwareSigner> create_platform_signer(std::string_view alias, const Folder& data_folder,
                                                       const std::string& key_folder_name) {
    announce_platform_signer(alias);
    return load_or_create(alias, create_hardware_signer(alias, false, data_folder, key_folder_name));
}

namespace {

// Set when present with a valid UTF-8 value, whatever the value.
bool keyring_path_ok_set() {
    const char* v = std::getenv("ORVAN_PERSIST_KEYRING_PATH_OK");
    // Only absence or an invalid UTF-8 value leaves the override off, so
    // ORVAN_PERSIST_KEYRING_PATH_OK=0 or =no still suppresses.
    return v != nullptr && detail::is_valid_utf8(v);
}

// The literal is split right after its hex escape, so the digit that follows starts a new literal
// instead of being read as part of the escape.
constexpr std::string_view kEphemeralWarning =
    "orvan-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are wiped on "
    "restart, which churns the deployment identity (breaks one-key-three-roles per Merrow \xC2\xA7" "3.2). Mount a "
    "persistent volume and set ORVAN_DATA_DIR=<volume-mount-point>. Suppress this warning with "
    "ORVAN_PERSIST_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage.";
// Used only for User scope without the override; System and Unknown scopes log at info level.
constexpr std::string_view kUserScopeWarning =
    "orvan-persist: signer storage = OS keyring (USER scope). User-session-scoped entries disappear at logout / "
    "session end and are NOT suitable for longitudinal-score primitives (Merrow \xC2\xA7" "2.4). Reconfigure "
    "orvan-keyring for system-scope storage, or move to filesystem-backed seed on a persistent volume. Suppress with "
    "ORVAN_PERSIST_KEYRING_PATH_OK=1 once audited.";
// Not suppressible: the InMemory branch warns whatever ORVAN_PERSIST_KEYRING_PATH_OK holds.
constexpr std::string_view kInMemoryWarning =
    "orvan-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity churns on "
    "every restart. This signer variant is for dev/test only \xE2\x80\x94 production deployments MUST use Hardware, "
    "SoftwareFile (persistent), or SoftwareOsKeyring (system scope).";

}  // namespace

// Hardware always logs info, and InMemory always warns. SoftwareFile warns only for an ephemeral
// path without the override, and the OS keyring warns only for User scope without it. So /tmp/seed
// with the override set logs info with suppressed=true, while /srv/seed logs info with
// suppressed=false.
void report_signer_storage(const StorageDescriptor& descriptor, std::string_view signing_key_id) {
    const bool path_ok = keyring_path_ok_set();
    const std::string key_id(signing_key_id);
    std::visit(
        Overloaded{
            [&](const StorageDescriptor::Hardware& h) {
                // An empty optional stands for a hardware key with no wrapped blob.
                std::optional<std::string> blob;
                if (h.blob_path) blob = path_to_text(*h.blob_path);
                events::info(kTargetEngine, "orvan-persist: signer storage = hardware",
                           {{"signing_key_id", key_id},
                            {"hardware_type", name_of(h.hardware_type)},
                            {"blob_path", blob}});
            },
            [&](const StorageDescriptor::SoftwareFile& f) {
                bool ephemeral = is_ephemeral_seed_path(f.path);
                // suppressed is true only when the override is the reason this path logs info
                // instead of warning.
                if (ephemeral && !path_ok) {
                    events::warn(kTargetEngine, kEphemeralWarning,
                               {{"signing_key_id", key_id}, {"path", path_to_text(f.path)}});
                } else {
                    events::info(kTargetEngine, "orvan-persist: signer storage = software_file",
                               {{"signing_key_id", key_id},
                                {"path", path_to_text(f.path)},
                                {"suppressed", path_ok && ephemeral}});
                }
            },
            [&](const StorageDescriptor::SoftwareOsKeyring& k) {
                if (k.scope == KeyringScope::User && !path_ok) {
                    events::warn(kTargetEngine, kUserScopeWarning, {{"signing_key_id", key_id}, {"backend", k.backend}});
                } else {
                    events::info(kTargetEngine, "orvan-persist: signer storage = OS keyring",
                               {{"signing_key_id", key_id}, {"backend", k.backend}, {"scope", name_of(k.scope)}});
                }
            },
            [&](const StorageDescriptor::InMemory&) {
                events::warn(kTargetEngine, kInMemoryWarning, {{"signing_key_id", key_id}});
            },
        },
        descriptor.value);
}

// Asks the signer for its descriptor and defers to the descriptor overload, so both entry points
// report alike.
void report_signer_storage(const HardwareSigner& signer, std::string_view signing_key_id) {
    report_signer_storage(signer.storage_descriptor(), signing_key_id);
}

}  // namespace orvan::keyring
