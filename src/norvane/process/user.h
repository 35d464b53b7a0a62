#pragma once
// The workstation user who runs the connector: home directory and login name.
#include <filesystem>
#include <string>

namespace norvane::process {

/// $HOME when it is set and not empty, else the home directory of the
/// process's user in the account database. Throws when neither gives one.
std::filesystem::path home_directory();

/// The first non-empty of LOGNAME, USER, LNAME and USERNAME, else the name of
/// the process's user in the account database. Throws when there is none.
std::string login_name();

}  // namespace norvane::process
