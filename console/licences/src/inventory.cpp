/*
 * Takes the licence JSON that the assembler places in read-only data, parses it into one shared
 * value and derives the filtered list, the detail text and the notice from it. The listing
 * functions stop the process when the components are not an array, while the text builders treat a
 * missing or odd member as empty. Lists hold pointers into the inventory, so the inventory must
 * outlive them. The parsed value and the notice are each built under a once flag of their own.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <tolvane/console/lib/text.hpp>
#include <tolvane/console/licences/inventory.hpp>

// The inventory made at build time, carried as bytes in the program rather than as a source literal of
// several megabytes that the compiler would have to parse.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".global tolvane_licence_inventory_begin\n"
    "tolvane_licence_inventory_begin:\n"
    ".incbin \"" TOLVANE_LICENCE_INVENTORY
    "\"\n"
    ".global tolvane_licence_inventory_end\n"
    "tolvane_licence_inventory_end:\n"
    ".byte 0\n"
    ".popsection\n");

// Declared as arrays because the labels stand at the data itself; as pointers, the first bytes of
// the JSON would be read as an address.
extern "C" const char tolvane_licence_inventory_begin[];
extern "C" const char tolvane_licence_inventory_end[];

namespace tolvane::console {
namespace {

[[noreturn]] void internal_error(const std::string& what) {
  std::fprintf(stderr, "internal error: licence inventory: %s\n", what.c_str());
  std::abort();
}

// Missing, null and non-string members all give an empty string, so callers can join the result
// without checks.
std::string text_member(const json::Value& value, std::string_view name) {
  const auto* member = value.find(name);
  const auto* text = member ? member->as_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::string_view licence_inventory_text() {
  // The end label stands before the closing zero byte, so the length counts the JSON alone.
  return std::string_view(
      tolvane_licence_inventory_begin,
      static_cast<std::size_t>(tolvane_licence_inventory_end - tolvane_licence_inventory_begin));
}

const json::Value& licence_inventory() {
  static std::once_flag once;
  static json::Value inventory;
  std::call_once(once, [] {
    auto parsed = json::parse(licence_inventory_text());
    // The text was checked when the release was built; a fault here is a broken build.
    if (!parsed) internal_error(parsed.error().display());
    inventory = std::move(*parsed);
  });
  return inventory;
}

// The filter must already be lowered, as only the component's side is lowered here. Compact JSON
// keeps the quotes, so beta 2.1.0 is searched as "beta" "2.1.0" and then its licence, and a
// missing member reads as null. An empty filter is found at position 0 and matches every
// component.
bool licence_component_matches(std::string_view lowered_filter, const json::Value& component) {
  std::string searched;
  for (const auto* name : {"name", "version", "license"}) {
    if (!searched.empty()) searched.push_back(' ');
    const auto* member = component.find(name);
    searched += member ? json::write_compact(*member) : std::string("null");
  }
  return lower_unicode(searched).find(lowered_filter) != std::string::npos;
}

std::vector<const json::Value*> list_licence_components(const json::Value& inventory,
                                                        std::string_view filter) {
  const auto lowered = lower_unicode(filter);
  const auto* components = inventory.find("components");
  if (!components || !components->as_array()) internal_error("components is not an array");
  std::vector<const json::Value*> out;
  for (const auto& component : *components->as_array())
    if (licence_component_matches(lowered, component)) out.push_back(&component);
  return out;
}

std::vector<const json::Value*> list_licence_components(std::string_view filter) {
  return list_licence_components(licence_inventory(), filter);
}

std::string format_licence_component(const json::Value& component) {
  std::string out = text_member(component, "name") + " " + text_member(component, "version") + "\n" +
                    text_member(component, "license") + "\n" + text_member(component, "repository") + "\n";
  const auto* files = component.find("files");
  if (files && files->as_array()) {
    // A file NOTICE from x with the text n adds a blank line, NOTICE, Source: x, a blank line and
    // n.
    for (const auto& file : *files->as_array())
      out += "\n" + text_member(file, "file") + "\nSource: " + text_member(file, "source") + "\n\n" +
             text_member(file, "text") + "\n";
  }
  return out;
}

std::string render_licence_notice(const json::Value& inventory) {
  // An empty piece becomes a blank line, since the loop at the end puts a newline between pieces
  // and none after the last.
  std::vector<std::string> pieces;
  pieces.push_back(text_member(inventory, "scope"));
  pieces.emplace_back();
  std::string targets = "Targets: ";
  if (const auto* list = inventory.find("targets"); list && list->as_array()) {
    bool first = true;
    for (const auto& target : *list->as_array()) {
      if (!first) targets += ", ";
      first = false;
      if (const auto* t = target.as_string()) targets += *t;
    }
  }
  pieces.push_back(std::move(targets));
  pieces.emplace_back();
  if (const auto* components = inventory.find("components"); components && components->as_array()) {
    for (const auto& c : *components->as_array()) {
      pieces.emplace_back(72, '=');
      pieces.push_back(text_member(c, "name") + " " + text_member(c, "version") + " \u2014 " +
                       text_member(c, "license"));
      pieces.push_back(text_member(c, "repository"));
      pieces.emplace_back();
      if (const auto* files = c.find("files"); files && files->as_array()) {
        for (const auto& f : *files->as_array()) {
          pieces.push_back("--- " + text_member(f, "file") + " (" + text_member(f, "source") + ") ---");
          pieces.push_back(text_member(f, "text"));
          pieces.emplace_back();
        }
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out += pieces[i];
  }
  return out;
}

const std::string& licence_notice() {
  static std::once_flag once;
  static std::string notice;
  // The inventory is parsed under a different flag, so the nested call_once cannot wait on itself.
  std::call_once(once, [] { notice = render_licence_notice(licence_inventory()); });
  return notice;
}

}  // namespace tolvane::console
