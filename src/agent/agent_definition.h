#pragma once

// The login agent's definition file: writing it, and deciding whether an
// existing one belongs to this installation (runs this very agent
// executable). A definition that runs another copy is never changed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kv::agent {

inline constexpr std::string_view kAgentLabel = "com.orvantic.kestrovane.agent";
inline constexpr std::string_view kDefinitionFileName = "com.orvantic.kestrovane.agent.plist";
// A definition file larger than this is not one this program wrote.
inline constexpr std::size_t kDefinitionSizeMax = 65536;

// XML character data for `text`: the five markup characters and tab, line
// feed and carriage return as references; invalid UTF-8 and characters XML
// cannot carry as U+FFFD.
std::string escaped(std::string_view text);

// The whole definition file for `agentPath`: one line, no final line feed.
std::string definitionText(std::string_view agentPath);

// One element of a property list as read back: its local name, the character
// data directly inside it (untrimmed), and its child elements in order.
// Only the levels that the ownership check looks at are filled in.
struct PlistValue {
  std::string XMLName;
  std::string Text;
  std::vector<PlistValue> Values;
};

// True only when `definitionPath` is a regular file (not a link) of at most
// kDefinitionSizeMax bytes whose dict has this program's label and runs
// exactly `agentPath` with "--run", with no key repeated and no "Program"
// naming anything else. Any failure is false.
bool ownsAgent(const std::string& definitionPath, const std::string& agentPath);

// Ok when there is no definition or it belongs to this installation.
Status validateAgentInstall(const std::string& definitionPath, const std::string& agentPath);

}  // namespace kv::agent
