// tovu::connection_def: one server grid and the settings kept for it in the
// configuration store, under "Grid\<grid_conf>" (and per user under
// "\Users\<user_conf>"). A grid's identifier and protocol tag are written
// the first time they are seen and never overwritten.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/config_store.h"

namespace tovu {

class connection_def {
public:
    explicit connection_def(xstd::StorageLocation scope);
    connection_def(const std::map<std::string, std::string>& values, xstd::StorageLocation scope);
    connection_def(const std::string& grid_id, const std::string& grid_conf, const std::string& cp_protocol,
                   xstd::StorageLocation scope);
    virtual ~connection_def();

    virtual void init(const std::map<std::string, std::string>& values);
    virtual std::string get_address();

    // Makes a name safe as one configuration path component ("tmp" when
    // nothing is left).
    static void fix_reg_conf(std::string& name);

    std::string get_grid_conf() const;
    std::string get_user_conf() const;
    std::string get_grid_setting(const std::string& name) const;
    void set_grid_setting(const std::string& name, const std::string& value);
    bool exists() const;
    std::string get_grid_id() const;
    std::string get_cp_protocol() const;

    xstd::StorageLocation scope;
    std::string grid_conf;
    std::string user_conf;
};

}  // namespace tovu
