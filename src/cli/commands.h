// The tool's sub-commands. Each receives its full name and the arguments after it, and ends the
// process itself on errors.
#pragma once

#include <string>
#include <vector>

namespace kyrix::cli {

using Args = std::vector<std::string>;
using CommandFunc = void (*)(const std::string& name, const Args& args);

void serverCmd(const std::string& name, const Args& args);
void helpCmd(const std::string& name, const Args& args);
void envCmd(const std::string& name, const Args& args);
// Database backups (backup.cpp).
void backupCmd(const std::string& name, const Args& args);
void restoreCmd(const std::string& name, const Args& args);
// Server log streaming (logs.cpp).
void logsCmd(const std::string& name, const Args& args);
// Profiling runs on servers (pprof.cpp).
void pprofCmd(const std::string& name, const Args& args);

// Cluster nodes (admin.cpp).
void addCmd(const std::string& name, const Args& args);
void rmCmd(const std::string& name, const Args& args);
void lsCmd(const std::string& name, const Args& args);
void statCmd(const std::string& name, const Args& args);
void editCmd(const std::string& name, const Args& args);
// Enclaves (enclave.cpp).
void addEnclaveCmd(const std::string& name, const Args& args);
void rmEnclaveCmd(const std::string& name, const Args& args);
void lsEnclaveCmd(const std::string& name, const Args& args);
void statEnclaveCmd(const std::string& name, const Args& args);
// Keys and data keys (key.cpp).
void addKeyCmd(const std::string& name, const Args& args);
void rmKeyCmd(const std::string& name, const Args& args);
void lsKeyCmd(const std::string& name, const Args& args);
void statKeyCmd(const std::string& name, const Args& args);
void keygenCmd(const std::string& name, const Args& args);
void decryptCmd(const std::string& name, const Args& args);
// Policies (policy.cpp).
void addPolicyCmd(const std::string& name, const Args& args);
void rmPolicyCmd(const std::string& name, const Args& args);
void lsPolicyCmd(const std::string& name, const Args& args);
void statPolicyCmd(const std::string& name, const Args& args);
void getPolicyCmd(const std::string& name, const Args& args);
void setPolicyCmd(const std::string& name, const Args& args);
// Identities and API keys (identity.cpp).
void identityCmd(const std::string& name, const Args& args);
void addIdentityCmd(const std::string& name, const Args& args);
void rmIdentityCmd(const std::string& name, const Args& args);
void lsIdentityCmd(const std::string& name, const Args& args);
void getIdentityCmd(const std::string& name, const Args& args);

// The tool's usage text (printed for a missing command and by -h).
extern const char* const kToolUsage;

}  // namespace kyrix::cli
