// The guest protocol: frames, encodings and every message kind.
#pragma once

#include "proto/codec.hpp"
#include "proto/msg.hpp"
