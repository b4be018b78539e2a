// The records the registry client reads from manifests, indexes and image configurations.
#pragma once

#include "util/json_reader.hpp"

namespace zarv_image::registry::schema {

namespace jr = util::json_reader;
using jr::Need;

// Records are built from the innermost outwards, since a field that holds a record refers to one
// declared above it.
inline constexpr jr::Field PLATFORM_FIELDS[] = {
    jr::text("os", Need::required),
    jr::text("architecture", Need::required),
};
inline constexpr jr::Record PLATFORM{"struct PlatformJson", PLATFORM_FIELDS};

// An index entry's platform may be null, but a platform that is given must name both os and
// architecture.
inline constexpr jr::Field INDEX_ENTRY_FIELDS[] = {
    jr::text("digest", Need::required),
    jr::record("platform", PLATFORM, Need::nullable),
};
inline constexpr jr::Record INDEX_ENTRY{"struct IndexEntry", INDEX_ENTRY_FIELDS};

inline constexpr jr::Field DESCRIPTOR_FIELDS[] = {
    jr::text("mediaType", Need::optional),
    jr::text("digest", Need::required),
    jr::u64("size", Need::required),
};
inline constexpr jr::Record DESCRIPTOR{"struct Descriptor", DESCRIPTOR_FIELDS};

// One record covers two document kinds: an index fills "manifests", a single image's manifest
// fills "config" and "layers". Since all three are nullable, passing this check doesn't tell which
// kind was read.
inline constexpr jr::Field MANIFEST_FIELDS[] = {
    jr::records("manifests", INDEX_ENTRY, Need::nullable),
    jr::record("config", DESCRIPTOR, Need::nullable),
    jr::records("layers", DESCRIPTOR, Need::nullable),
};
inline constexpr jr::Record MANIFEST{"struct Manifest", MANIFEST_FIELDS};

// Keys are capitalized as in image configuration JSON; the store's index spells the same settings
// in lower case.
inline constexpr jr::Field CONTAINER_CONFIG_FIELDS[] = {
    jr::texts("Env", Need::nullable),
    jr::texts("Entrypoint", Need::nullable),
    jr::texts("Cmd", Need::nullable),
    jr::text("WorkingDir", Need::nullable),
    jr::text("User", Need::nullable),
};
inline constexpr jr::Record CONTAINER_CONFIG{"struct ContainerConfig", CONTAINER_CONFIG_FIELDS};

inline constexpr jr::Field IMAGE_CONFIG_FIELDS[] = {
    jr::text("created", Need::nullable),
    jr::record("config", CONTAINER_CONFIG, Need::nullable),
};
inline constexpr jr::Record IMAGE_CONFIG{"struct ImageConfig", IMAGE_CONFIG_FIELDS};

}  // namespace zarv_image::registry::schema
