#pragma once

// The program's entry: one operation per start, chosen by the first
// argument; failures become "Kestrovane agent: <message>" on `err` and exit
// status 1.

#include <cstdio>
#include <string>
#include <vector>

namespace kv::agent {

// `args` are the command-line arguments after the program name. Returns the
// exit status.
int agentMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The "--build-info" object.
std::string buildInfoLine();

}  // namespace kv::agent
