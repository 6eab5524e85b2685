#pragma once
// The static rules of a legacy installation's source manifest: only the one supported legacy shape is
// adopted, and every name and path in it is of a form that is safe to hand to podman and systemd.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tolvane/agent/adoption/error.hpp>
#include <tolvane/agent/runtime/adoption_records.hpp>

namespace tolvane::agent {

// Names the adoption itself uses on the host, so a legacy container may not carry them.
inline constexpr std::string_view kVerificationName = "tolvane-adoption-check";
inline constexpr std::string_view kAdoptionLabel = "tolvane.adoption";

// The first violated rule's sentence, or success.
[[nodiscard]] std::expected<void, std::string> validate_adoption_source(const Manifest& manifest);

// Reads the whole file, parses it and validates it; a violated rule reads
// "legacy adoption rejected: " and the rule's sentence.
[[nodiscard]] std::expected<Manifest, AdoptionError> load_adoption_source(const std::filesystem::path& path);

// The container of the role, or none.
[[nodiscard]] const appliance::Container* container_with_role(const Manifest& manifest,
                                                              std::string_view role);

// Character classes of the rules, shared with the evidence checks.
[[nodiscard]] bool is_object_name(std::string_view text) noexcept;
[[nodiscard]] bool is_pinned_image(std::string_view text) noexcept;

}  // namespace tolvane::agent
