// The records the registry client reads from manifests, indexes and image configurations.
#pragma once

#include "image/typed_json.hpp"

namespace zarv_image::registry::schema {

using typed_json::Field;
using typed_json::Record;
using typed_json::Type;

inline constexpr Field PLATFORM_FIELDS[] = {
    {"os", Type::text, true},
    {"architecture", Type::text, true},
};
inline constexpr Record PLATFORM{"struct PlatformJson", PLATFORM_FIELDS};

inline constexpr Field INDEX_ENTRY_FIELDS[] = {
    {"digest", Type::text, true},
    {"platform", Type::record, false, &PLATFORM},
};
inline constexpr Record INDEX_ENTRY{"struct IndexEntry", INDEX_ENTRY_FIELDS};

inline constexpr Field DESCRIPTOR_FIELDS[] = {
    {"mediaType", Type::text, false, nullptr, Type::text, false},
    {"digest", Type::text, true},
    {"size", Type::u64, true},
};
inline constexpr Record DESCRIPTOR{"struct Descriptor", DESCRIPTOR_FIELDS};

inline constexpr Field MANIFEST_FIELDS[] = {
    {"manifests", Type::list, false, &INDEX_ENTRY, Type::record},
    {"config", Type::record, false, &DESCRIPTOR},
    {"layers", Type::list, false, &DESCRIPTOR, Type::record},
};
inline constexpr Record MANIFEST{"struct Manifest", MANIFEST_FIELDS};

inline constexpr Field CONTAINER_CONFIG_FIELDS[] = {
    {"Env", Type::list, false, nullptr, Type::text},
    {"Entrypoint", Type::list, false, nullptr, Type::text},
    {"Cmd", Type::list, false, nullptr, Type::text},
    {"WorkingDir", Type::text, false},
    {"User", Type::text, false},
};
inline constexpr Record CONTAINER_CONFIG{"struct ContainerConfig", CONTAINER_CONFIG_FIELDS};

inline constexpr Field IMAGE_CONFIG_FIELDS[] = {
    {"created", Type::text, false},
    {"config", Type::record, false, &CONTAINER_CONFIG},
};
inline constexpr Record IMAGE_CONFIG{"struct ImageConfig", IMAGE_CONFIG_FIELDS};

}  // namespace zarv_image::registry::schema
