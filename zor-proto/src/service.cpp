#include "tolvane/zor-proto/service.hpp"

#include <google/protobuf/descriptor.h>

#include "tolvane/v1/control_plane.pb.h"

namespace tolvane::zor_proto {

const google::protobuf::ServiceDescriptor& control_plane_service() {
  // Naming the file's descriptor table keeps its object file, and so its registration with the generated
  // pool, in every program that asks for the service.
  static const google::protobuf::ServiceDescriptor* service = [] {
    [[maybe_unused]] static const void* volatile keep = nullptr;
    keep = &descriptor_table_tolvane_2fv1_2fcontrol_5fplane_2eproto;
    return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(kServiceName));
  }();
  return *service;
}

}  // namespace tolvane::zor_proto
