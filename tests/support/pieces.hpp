// A source that hands out its bytes `step` at a time, as a client that writes in small pieces does.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "http1/message.hpp"

namespace testing_support {

struct Pieces final : http1::Source {
    std::string data;
    std::size_t pos = 0, step;
    Pieces(std::string d, std::size_t s) : data(std::move(d)), step(s) {}
    util::Result<std::size_t> read_some(std::span<char> buf) override {
        std::size_t n = std::min({buf.size(), step, data.size() - pos});
        std::copy_n(data.data() + pos, n, buf.data());
        pos += n;
        return n;
    }
};

}  // namespace testing_support
