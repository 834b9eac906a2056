#include "agent/agent_definition.h"

#include <sys/stat.h>

#include <cerrno>
#include <pugixml.hpp>
#include <set>

#include "agent/files.h"
#include "common/utf8.h"

namespace kv::agent {
namespace {

// XML 1.0 excludes surrogates, U+FFFE, U+FFFF and most control characters even when written as
// references. So 0x0B gives false and 0x20 gives true.
bool isXmlCharacter(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// Cuts at the first colon, so a prefixed name such as x:dict compares equal to dict.
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// `levels` bounds the depth read: a hostile file may nest elements far
// deeper than anything the check needs.
PlistValue readValue(const pugi::xml_node& node, int levels) {
  PlistValue value;
  value.XMLName = std::string(localName(node.name()));
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata: value.Text += child.value(); break;
      case pugi::node_element:
        // At level 1 an element keeps its text but not its child elements. Starting from 3 at the
        // dict, its keys and values are read at 2 and the strings inside an array at 1.
        if (levels > 1) value.Values.push_back(readValue(child, levels - 1));
        break;
      default: break;
    }
  }
  return value;
}

bool isString(const PlistValue& value, std::string_view text) {
  return value.XMLName == "string" && value.Text == text;
}

bool ownsDictionary(const std::vector<PlistValue>& entries, const std::string& agentPath) {
  // Keys and values alternate, so an odd count means a key without a value. The test also keeps
  // entries[i + 1] in range.
  if (entries.size() % 2 != 0) return false;
  bool labelMatches = false;
  bool argumentsMatch = false;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    const PlistValue& key = entries[i];
    const PlistValue& value = entries[i + 1];
    if (key.XMLName != "key" || !seen.insert(key.Text).second) return false;
    if (key.Text == "Label") {
      labelMatches = isString(value, kAgentLabel);
    } else if (key.Text == "Program") {
      // launchd starts Program in preference to the first argument, so another path here means
      // another executable even when ProgramArguments matches.
      if (!isString(value, agentPath)) return false;
    } else if (key.Text == "ProgramArguments") {
      argumentsMatch = value.XMLName == "array" && value.Values.size() == 2 && isString(value.Values[0], agentPath) &&
                       isString(value.Values[1], "--run");
    }
  }
  return labelMatches && argumentsMatch;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // utf8::next moves pos forward, which is why the loop header has no step.
    const char32_t cp = utf8::next(text, &pos);
    switch (cp) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      // A literal carriage return would be read back by an XML parser as a line feed, and the path
      // would then fail the comparison in ownsAgent.
      case '\r': out += "&#xD;"; break;
      default: utf8::append(out, isXmlCharacter(cp) ? cp : utf8::kReplacementCharacter);
    }
  }
  return out;
}

std::string definitionText(std::string_view agentPath) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
      "<plist version=\"1.0\"><dict>"
      "<key>Label</key><string>";
  text += kAgentLabel;
  text += "</string><key>ProgramArguments</key><array><string>";
  text += escaped(agentPath);
  text +=
      "</string><string>--run</string></array>"
      "<key>RunAtLoad</key><true/>"
      "<key>KeepAlive</key><true/>"
      "<key>AbandonProcessGroup</key><true/>"
      "<key>ThrottleInterval</key><integer>10</integer>"
      "<key>ProcessType</key><string>Background</string>"
      "<key>StandardOutPath</key><string>/dev/null</string>"
      "<key>StandardErrorPath</key><string>/dev/null</string>"
      "</dict></plist>";
  return text;
}

bool ownsAgent(const std::string& definitionPath, const std::string& agentPath) {
  std::string content;
  if (!readFile(definitionPath, kDefinitionSizeMax, Links::DoNotFollow, &content).ok()) return false;

  pugi::xml_document document;
  // Keep white-space-only text: it is part of an element's character data.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  if (!document.load_buffer(content.data(), content.size(), options, pugi::encoding_utf8)) {
    return false;
  }
  const pugi::xml_node root = document.document_element();
  if (localName(root.name()) != "plist") return false;
  pugi::xml_node dict;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && localName(child.name()) == "dict") {
      dict = child;
      break;
    }
  }
  // The dict's children, each with its own children: the depth the check reads.
  const PlistValue entries = readValue(dict, 3);
  return ownsDictionary(entries.Values, agentPath);
}

Status validateAgentInstall(const std::string& definitionPath, const std::string& agentPath) {
  struct stat info {};
  // lstat looks at a link itself, so a dangling link counts as an existing definition and goes on
  // to ownsAgent, which does not follow it.
  if (::lstat(definitionPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Status::systemError("lstat " + definitionPath, errno);
  }
  if (!ownsAgent(definitionPath, agentPath)) {
    return Status::failure("agent installed at another location; remove that installation first");
  }
  return {};
}

}  // namespace kv::agent
