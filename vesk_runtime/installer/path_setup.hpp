// Puts the shim directory on the user's command search path: a marked
// block in the POSIX shell profiles, or the per-user Windows "Path"
// through powershell, and the running process's PATH in both cases.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/installer/layout.hpp"

namespace vesk::installer {

// Sets one process environment variable. The binding passes the host's
// os.environ so that Python code sees the change; the default sets the C
// environment.
using SetEnv = std::function<void(const std::string& name, const std::string& value)>;
void set_process_env(const std::string& name, const std::string& value);

// Whether the search path (`path_value`, else the process PATH) holds
// `target`, comparing resolved pieces with the resolved target.
bool path_in_environment(const std::string& target, const std::optional<std::string>& path_value = std::nullopt);
// `text` escaped for a POSIX shell's double quotes: a backslash before each
// \, ", $ and `, so the quoted word reads back as `text`.
std::string sh_double_quote_escape(const std::string& text);
// The profile block for `target`, with \, ", $ and ` escaped.
std::string profile_block(const std::string& target);
// Appends the block to ~/.profile, ~/.bashrc and ~/.zprofile where the
// begin marker is missing; returns the files written.
std::vector<std::string> _ensure_posix_shell_profiles(const std::string& target, const SetEnv& set_env = set_process_env);
// Adds `target` to the per-user Windows Path. A user Path taken from
// VESK_INSTALLER_USER_PATH is a stand-in: powershell is not run at all and
// the new value goes back into that variable, never into the real Path.
void _ensure_windows_user_path(const std::string& target, const SetEnv& set_env = set_process_env);
std::string _powershell_single_quoted(const std::string& value);
std::vector<std::string> ensure_path_access(const InstallLayout& layout, const SetEnv& set_env = set_process_env);

}  // namespace vesk::installer
