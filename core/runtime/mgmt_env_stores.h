// The ranked configuration stores of the environment manager: registry keys of overridable
// defaults and of enforced settings, and the user's settings text file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// One value read from a store; a name enters a map once, so the first insertion wins.
struct mgmt_cfg_param {
    uint32_t kind = 0;  // MGMT_ENV_STORE_INTEGER or MGMT_ENV_STORE_TEXT
    uint32_t number = 0;
    std::string text;
};
using mgmt_cfg_param_map = std::map<std::string, mgmt_cfg_param>;
using mgmt_cfg_name_list = std::vector<std::string>;

class cQUIL_MGMT_CFG {
public:
    virtual ~cQUIL_MGMT_CFG() = default;
    virtual int32_t load() = 0;
    // Reads the store again into `params` and adds the names that vanished to `removed`.
    virtual int32_t reload(mgmt_cfg_param_map* params, mgmt_cfg_name_list* removed) = 0;
    virtual bool is_file_store() const = 0;
    virtual const std::string& get_source_name() const = 0;
    virtual bool has_changed() { return false; }
    virtual void rearm_change_detection() {}

    // Keys that are not variables: per-category log levels and the start delay.
    static void set_category_log_levels(const std::string& name, uint32_t number);
    static void apply_config_settings(const mgmt_cfg_param_map& params);
    bool supplies(const std::string& name) const;

protected:
    // Names supplied by the last read that are gone now and not held by `params`.
    void report_removed(const mgmt_cfg_name_list& old_names, const mgmt_cfg_param_map& params,
                        mgmt_cfg_name_list* removed) const;
    // Adds a name the read supplies, once however many lines name it: the next read's
    // report of removed names searches the list for each name it held.
    void keepName(const std::string& name);

    mgmt_cfg_name_list names_;
};

class cQUIL_MGMT_CFG_FILE final : public cQUIL_MGMT_CFG {
public:
    cQUIL_MGMT_CFG_FILE(const char* path, int32_t role);
    int32_t load() override;
    int32_t reload(mgmt_cfg_param_map* params, mgmt_cfg_name_list* removed) override;
    bool is_file_store() const override { return true; }
    const std::string& get_source_name() const override { return path_; }
    // The store's rank group: 1 defaults, 2 user file, 3 policies.
    int32_t role() const { return role_; }
    bool has_changed() override;
    void rearm_change_detection() override;

    // The name/value lines of a settings text, in file order.
    static std::vector<std::pair<std::string, std::string>> parse(std::string_view text);
    void process_config(const std::vector<std::pair<std::string, std::string>>& pairs,
                        mgmt_cfg_param_map& params);

private:
    // What tells one version of the file from another without reading it. The time alone
    // misses an edit within its tick (an emptied file written again, or a file renamed over
    // it); the length or the file's identity then tells them apart.
    struct Stamp {
        int64_t mtime_ns = 0;
        int64_t size = -1;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const;
    // The digest of a text (SHA-256): the text itself may hold secrets and is not kept.
    using Digest = std::array<unsigned char, 32>;

    // Takes the stamp and then the text, as a read does, and remembers both.
    bool readStampedText(std::string& text);
    // Whether the text read now differs from the one last read; the stamp's doubt is settled
    // once a read sees it clearly older than that read.
    bool textDiffersFromLastRead();

    std::string path_;
    int32_t role_;
    Stamp last_stamp_;
    // A stamp whose time is not clearly older than the read that took it may be shared by a
    // later edit within the same tick (a coarse file clock, an edit in place to the same
    // length): such a file is judged by its text until a read finds the time clearly past.
    bool stampInDoubt_ = false;
    std::optional<Digest> last_digest_;
};

class cQUIL_MGMT_CFG_REGISTRY final : public cQUIL_MGMT_CFG {
public:
    cQUIL_MGMT_CFG_REGISTRY(std::string key_path, int32_t role);
    int32_t load() override;
    int32_t reload(mgmt_cfg_param_map* params, mgmt_cfg_name_list* removed) override;
    bool is_file_store() const override { return false; }
    const std::string& get_source_name() const override { return key_path_; }
    int32_t role() const { return role_; }  // as the file store's
    bool has_changed() override;
    void rearm_change_detection() override;

private:
    int32_t load_config_from(mgmt_cfg_param_map& params);
    int32_t register_for_changes();

    std::string key_path_;
    int32_t role_;
    std::unique_ptr<vorna::platform::IRegistryKey> key_;
    std::unique_ptr<vorna::platform::IRegistryWatch> change_event_;
};

class cQUIL_MGMT_CFG_MGR {
public:
    void load_client_config_from_stores();
    void poll_for_changes();
    const std::vector<std::unique_ptr<cQUIL_MGMT_CFG>>& stores() const { return stores_; }

private:
    size_t first_changed_store() const;  // stores_.size() when none has changed

    std::vector<std::unique_ptr<cQUIL_MGMT_CFG>> stores_;  // lowest rank first
    bool loaded_ = false;
};
