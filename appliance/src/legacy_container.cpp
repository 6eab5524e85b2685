/*
 * Reads and writes two record types by handing the stream to the description that json::kind_of
 * finds for the type.
 */
#include <tolvane/appliance/legacy_container.hpp>

namespace tolvane::appliance {

// The value arrives through out and the result tells only success or failure, so check the result
// before using out.
json::Result<void> deserialize_container(json::Input& in, Container& out) {
  return json::kind_of<Container>().read(in, out);
}

json::Result<void> deserialize_manifest_mount(json::Input& in, ManifestMount& out) {
  return json::kind_of<ManifestMount>().read(in, out);
}

void serialize_container(std::string& out, const Container& container) {
  json::CompactOutput output(out);
  // Only paths can fail to write, and these records hold none.
  (void)json::kind_of<Container>().write(output, container);
}

void serialize_manifest_mount(std::string& out, const ManifestMount& mount) {
  json::CompactOutput output(out);
  (void)json::kind_of<ManifestMount>().write(output, mount);
}

}  // namespace tolvane::appliance
