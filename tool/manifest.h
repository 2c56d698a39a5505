// The execution level a program's manifest asks for, and the launcher's manifest that asks for the
// same: a launcher that starts without the rights its application requires could not start it
// (Windows refuses with error 740), so the launcher asks for them itself, and Windows asks the user
// once, when the launcher starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvex {

enum class execution_level { as_invoker, highest_available, require_administrator };
// "asInvoker", "highestAvailable", "requireAdministrator": the manifest's own words.
const char *execution_level_name(execution_level level);
std::optional<execution_level> execution_level_named(const std::string &name);

// The data of resource (type, id) in a 32-bit or 64-bit PE image (its first language), or nothing
// when the image has none or its resource tree does not hold together. Every offset is checked.
std::optional<std::span<const unsigned char>> pe_resource(std::span<const unsigned char> image, std::uint32_t type,
                                                           std::uint32_t id);

// The level a manifest's requestedExecutionLevel names (UTF-8, or UTF-16 with its byte-order mark);
// nothing when it names none (Windows then starts the program as its invoker). An unknown level
// counts as none, as Windows would not start such a program at all.
std::optional<execution_level> requested_execution_level(std::span<const unsigned char> manifest);

// The kit's manifest with its requestedExecutionLevel's level set; throws failure(exit_kit) when the
// manifest has no such element to set.
std::vector<unsigned char> manifest_with_level(std::vector<unsigned char> manifest, execution_level level);

}  // namespace torvex
