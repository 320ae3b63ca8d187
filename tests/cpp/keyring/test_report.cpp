/*
 * Tests how a signer's storage descriptor is turned into one logged event, the text helpers that
 * describe a descriptor, the check for seed paths that may not survive a restart, and the
 * file-backed platform signer. Each test sets the environment through EnvGuard, collects emitted
 * events through a CaptureSink, and checks level, message text and named fields. The platform
 * signer test creates a unique temporary data directory, points ORVAN_DATA_DIR at it, and removes
 * it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/events.hpp"
#include "keyring/key_store.hpp"
#include "keyring/keyring.hpp"

namespace fs = std::filesystem;
using namespace orvan;
using namespace orvan::keyring;

namespace {

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
public:
    // The name pointer is stored, not copied, so it must outlive the guard; every caller passes a
    // string literal. A null value unsets the variable.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Restores the earlier value, or unsets the variable if there was none, so one case's setting
    // cannot leak into the next.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

const std::string kEphemeralPrefix = "orvan-persist: SoftwareSigner seed path looks ephemeral.";
const std::string kUserScopePrefix = "orvan-persist: signer storage = OS keyring (USER scope).";
const std::string kInMemoryPrefix = "orvan-persist: signer storage = IN-MEMORY ONLY.";

using SD = StorageDescriptor;

}  // namespace

// The suppression variable acts on any value that is set, even "0" or empty, and only turns a
// warning into an Info event with suppressed=true. A value that is not valid Unicode behaves as
// unset. Paths that are not ephemeral, such as /srv/keys/seed, stay Info with suppressed=false
// either way. System-scope keyrings are Info; user scope warns unless the variable is set.
// In-memory storage warns even when it is set.
TEST(StorageReport, OneEventChosenByDescriptorAndVariable) {
    struct Case {
        const char* name;
        StorageDescriptor descriptor;
        // An absent hardware blob is expected to appear as the field text "None".
        const char* path_ok;  // nullptr: unset
        events::Level level;
        std::string message_prefix;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Case> cases = {
        {"hardware", SD::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}, nullptr, events::Level::Info,
         "orvan-persist: signer storage = hardware",
         {{"signing_key_id", "k"}, {"hardware_type", "MacOsSecureEnclave"}, {"blob_path", "None"}}},
        {"hardware blob", SD::Hardware{HardwareType::TpmDiscrete, fs::path("/srv/blob")}, nullptr,
         events::Level::Info, "orvan-persist: signer storage = hardware",
         {{"hardware_type", "TpmDiscrete"}, {"blob_path", "/srv/blob"}}},
        {"tmp file, unset", SD::SoftwareFile{"/tmp/seed"}, nullptr, events::Level::Warn, kEphemeralPrefix,
         {{"signing_key_id", "k"}, {"path", "/tmp/seed"}}},
        {"tmp file, set to 0", SD::SoftwareFile{"/tmp/seed"}, "0", events::Level::Info,
         "orvan-persist: signer storage = software_file", {{"path", "/tmp/seed"}, {"suppressed", "true"}}},
        {"tmp file, set empty", SD::SoftwareFile{"/tmp/seed"}, "", events::Level::Info,
         "orvan-persist: signer storage = software_file", {{"suppressed", "true"}}},
        {"tmp file, set not unicode", SD::SoftwareFile{"/tmp/seed"}, "\xFF", events::Level::Warn, kEphemeralPrefix,
         {}},
        {"srv file", SD::SoftwareFile{"/srv/keys/seed"}, nullptr, events::Level::Info,
         "orvan-persist: signer storage = software_file", {{"suppressed", "false"}}},
        {"srv file, set", SD::SoftwareFile{"/srv/keys/seed"}, "1", events::Level::Info,
         "orvan-persist: signer storage = software_file", {{"suppressed", "false"}}},
        {"os keyring system", SD::SoftwareOsKeyring{"secret-service", KeyringScope::System}, nullptr,
         events::Level::Info, "orvan-persist: signer storage = OS keyring",
         {{"backend", "secret-service"}, {"scope", "System"}}},
        {"os keyring user", SD::SoftwareOsKeyring{"secret-service", KeyringScope::User}, nullptr,
         events::Level::Warn, kUserScopePrefix, {{"backend", "secret-service"}}},
        {"os keyring user, set", SD::SoftwareOsKeyring{"secret-service", KeyringScope::User}, "1",
         events::Level::Info, "orvan-persist: signer storage = OS keyring", {{"scope", "User"}}},
        {"in memory, set", SD::InMemory{}, "1", events::Level::Warn, kInMemoryPrefix, {{"signing_key_id", "k"}}},
    };
    // Guard and sink are rebuilt each iteration, so every case sees only its own variable and its
    // own event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env("ORVAN_PERSIST_KEYRING_PATH_OK", c.path_ok);
        events::CaptureSink sink;
        report_signer_storage(c.descriptor, "k");
        auto evs = sink.events();
        // ASSERT stops the whole test here, so later cases are skipped once one case emits the
        // wrong number of events.
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].level, c.level);
        EXPECT_TRUE(evs[0].message.starts_with(c.message_prefix)) << evs[0].message;
        for (const auto& [name, value] : c.fields) EXPECT_EQ(evs[0].field(name), value) << name;
    }
}

// Pins the full warning texts. A path under /home counts as ephemeral, and the two calls' events
// come back in call order.
TEST(StorageReport, WarningTextsAreExact) {
    EnvGuard env("ORVAN_PERSIST_KEYRING_PATH_OK", nullptr);
    events::CaptureSink sink;
    report_signer_storage(SD::SoftwareFile{"/home/u/seed"}, "k");
    report_signer_storage(SD::InMemory{}, "k");
    auto evs = sink.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].message,
              "orvan-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are "
              "wiped on restart, which churns the deployment identity (breaks one-key-three-roles per Merrow §3.2). "
              "Mount a persistent volume and set ORVAN_DATA_DIR=<volume-mount-point>. Suppress this warning with "
              "ORVAN_PERSIST_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage.");
    EXPECT_EQ(evs[1].message,
              "orvan-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity "
              "churns on every restart. This signer variant is for dev/test only — production deployments MUST use "
              "Hardware, SoftwareFile (persistent), or SoftwareOsKeyring (system scope).");
}

// The path is present only for a software file or for hardware with a blob. The kind splits
// hardware by whether a blob exists and OS keyrings by scope. A path byte that is not valid UTF-8
// is expected to come out as the fixed replacement bytes written here, in both the path and the
// debug text.
TEST(StorageDescriptorText, PathsKindsAndDebugForms) {
    struct Case {
        StorageDescriptor d;
        std::optional<std::string> path;
        std::string kind;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {SD::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}, std::nullopt, "hardware_hsm_only",
         "Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }"},
        {SD::Hardware{HardwareType::TpmFirmware, fs::path("/b")}, "/b", "hardware_wrapped_blob",
         "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"/b\") }"},
        {SD::SoftwareFile{fs::path("/k/\xFF.pem")}, "/k/\xEF\xBF\xBD.pem", "software_file",
         "SoftwareFile { path: \"/k/\xEF\xBF\xBD.pem\" }"},
        {SD::SoftwareOsKeyring{"kr", KeyringScope::User}, std::nullopt, "software_os_keyring_user",
         "SoftwareOsKeyring { backend: \"kr\", scope: User }"},
        {SD::SoftwareOsKeyring{"kr", KeyringScope::System}, std::nullopt, "software_os_keyring_system",
         "SoftwareOsKeyring { backend: \"kr\", scope: System }"},
        {SD::SoftwareOsKeyring{"kr", KeyringScope::Unknown}, std::nullopt, "software_os_keyring_unknown",
         "SoftwareOsKeyring { backend: \"kr\", scope: Unknown }"},
        {SD::InMemory{}, std::nullopt, "in_memory", "InMemory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyring_path(c.d), c.path);
        EXPECT_EQ(keyring_storage_kind(c.d), c.kind);
        EXPECT_EQ(debug_string(c.d), c.debug);
    }
}

// Matching is by directory prefix including the trailing slash, and it is case-sensitive: "/tmp"
// alone, "/tmpdata/..." and "/TMP/..." are not ephemeral, and neither is a relative path.
// /var/cache and /var/tmp are ephemeral, but /var/lib is not.
TEST(StorageDescriptorText, EphemeralPrefixes) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/tmp/seed", true},       {"/tmp/", true},         {"/home/a/seed", true}, {"/root/.k", true},
        {"/var/cache/x", true},    {"/var/tmp/x", true},    {"/tmp", false},        {"tmp/seed", false},
        {"/tmpdata/seed", false},  {"/srv/keys/seed", false}, {"/TMP/seed", false}, {"/var/lib/x", false},
    };
    for (const auto& [path, ephemeral] : cases) EXPECT_EQ(is_ephemeral_seed_path(path), ephemeral) << path;
}

TEST(PlatformSigner, LoadsOrCreatesTheKeyUnderTheDataDir) {
    std::string tmpl = (fs::temp_directory_path() / "orvan-data-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer in place, which is why the template string is passed
    // as a mutable buffer.
    fs::path data = ::mkdtemp(tmpl.data());
    {
        EnvGuard env("ORVAN_DATA_DIR", data.c_str());
        events::CaptureSink sink;
        // The first call finds no key file, so it creates one inside the keyring subdirectory of
        // the data directory and logs the creation event.
        auto first = create_platform_signer("deploy");
        ASSERT_TRUE(sink.find("Platform signer: key created"));
        auto d = first->storage_descriptor();
        ASSERT_TRUE(keyring_path(d));
        EXPECT_EQ(fs::path(*keyring_path(d)).parent_path(), data / "keyring");
        EXPECT_EQ(keyring_storage_kind(d), "software_file");
        EXPECT_EQ(first->key_alias(), "deploy");

        // The second call with the same alias reads the file the first call wrote, so both signers
        // must expose identical public key bytes.
        auto second = create_platform_signer("deploy");
        EXPECT_TRUE(sink.find("Platform signer: key loaded"));
        EXPECT_EQ(second->public_key(), first->public_key());
        EXPECT_EQ(second->public_key().size(), 65u);

        try {
            create_hardware_signer("deploy", true);
            // Reached only if no exception is thrown; it records the failure without ending the
            // test.
            ADD_FAILURE() << "expected NoHardware";
        } catch (const KeyringError& e) {
            EXPECT_EQ(e.text(), "No hardware security module available on this platform");
        }
    }
    // Runs after the inner scope has restored ORVAN_DATA_DIR and released the sink.
    fs::remove_all(data);
}
