// Editor annotations from documentation records.
#include "ClientLuaApi.h"

#include "Client.h"

#include "Core/Script/LuaDoc.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace ke::studio {

namespace {

constexpr const char* kClientFileOpening =
  "---@meta\n"
  "-- Editor annotations of the client's script table, copied to the user data folder's\n"
  "-- \"LuaApi\" at start so that a code editor opened on a plexa folder finds them.\n"
  "-- Made from the table's documentation by the ke_client_luaapi tool: do not edit by hand.\n";

std::string Trim(std::string_view s)
{
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// The editor's spelling of a documented type: its number and flag names, unions without
// spaces, "a : b" inside function types as "a: b".
std::string EditorType(std::string type)
{
  std::string out;
  for (size_t i = 0; i < type.size();) {
    if (type.compare(i, 3, " : ") == 0) {
      out += ": ";
      i += 3;
    } else if (type.compare(i, 3, " | ") == 0) {
      out += "|";
      i += 3;
    } else {
      out += type[i++];
    }
  }
  std::string result;
  size_t start = 0;
  // Word by word, so "int" inside "int[]" or "int?" maps and "integer" stays.
  while (start < out.size()) {
    size_t end = start;
    while (end < out.size() && (std::isalnum(static_cast<unsigned char>(out[end])) || out[end] == '_')) ++end;
    if (end == start) {
      result += out[start++];
      continue;
    }
    const std::string word = out.substr(start, end - start);
    if (word == "int") result += "integer";
    else if (word == "float" || word == "double") result += "number";
    else if (word == "bool") result += "boolean";
    else result += word;
    start = end;
  }
  return result;
}

// "name : type" into its two parts; a line without " : " is all type.
void SplitLine(const std::string& line, std::string& name, std::string& type)
{
  const size_t colon = line.find(" : ");
  if (colon == std::string::npos) {
    name.clear();
    type = Trim(line);
    return;
  }
  name = Trim(std::string_view(line).substr(0, colon));
  type = Trim(std::string_view(line).substr(colon + 3));
}

void AppendComment(std::string& out, const std::string& text)
{
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    out += "---" + text.substr(start, end - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

} // namespace

std::string BuildLuaAnnotations(const LuaDocClass& doc)
{
  std::string out = "\n---@class " + doc.name + "\n";
  for (const LuaDocProperty& p : doc.properties) {
    std::string name, type;
    SplitLine(p.definition, name, type);
    // "name : type : readonly": the access note is not part of the type.
    if (const size_t more = type.find(" : "); more != std::string::npos) type.resize(more);
    out += "---@field " + name + " " + EditorType(type) + " " + p.description + "\n";
  }
  out += doc.name + " = {}\n";
  for (const LuaDocFunction& f : doc.functions) {
    out += "\n";
    AppendComment(out, f.description);
    std::string args;
    for (const std::string& line : f.params) {
      std::string name, type;
      SplitLine(line, name, type);
      const bool optional = !type.empty() && type.back() == '?';
      if (optional) type.pop_back();
      out += "---@param " + name + (optional ? "? " : " ") + EditorType(type) + "\n";
      args += (args.empty() ? "" : ", ") + name;
    }
    for (const std::string& line : f.returns) {
      std::string name, type;
      SplitLine(line, name, type);
      out += "---@return " + EditorType(type) + (name.empty() ? "" : " " + name) + "\n";
    }
    if (f.isDeprecated) out += "---@deprecated\n";
    out += "function " + doc.name + ":" + f.name + "(" + args + ") end\n";
  }
  return out;
}

std::string ClientLuaAnnotations()
{
  // A documentation run of its own: only the record is made, no class is bound.
  LuaDocClass::LuaDocBegin();
  Client::LuaReg(nullptr, false);
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "Client") return kClientFileOpening + BuildLuaAnnotations(c);
  throw std::runtime_error("ClientLuaAnnotations: Client::LuaReg registered no \"Client\" record");
}

} // namespace ke::studio
