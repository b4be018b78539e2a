#include <gtest/gtest.h>

#include "proto/faults.hpp"

namespace zp = zarv_proto;

// What the agent writes, each reader reads back as the same fault; the copy's reader shows the
// message without its marking.
TEST(ProtoFaults, WrittenTextsReadBackAsTheirFault) {
    struct Case {
        zp::Fault fault;
        std::string_view message;
        std::string_view text;
        std::string_view copy_message;
        zp::Fault file;
    };
    for (const auto& c : {
             Case{zp::Fault::not_found, "Could not find the file /x in container abc",
                  "notfound: Could not find the file /x in container abc", "Could not find the file /x in container abc",
                  zp::Fault::not_found},
             Case{zp::Fault::not_dir, "/x is not a directory", "notdir: /x is not a directory", "/x is not a directory",
                  zp::Fault::not_dir},
             Case{zp::Fault::no_container, "abc", "no such container: abc", "no such container: abc", zp::Fault::other},
             Case{zp::Fault::other, "boom", "boom", "boom", zp::Fault::other},
         }) {
        std::string text = zp::fault_text(c.fault, c.message);
        EXPECT_EQ(text, c.text);
        auto read = zp::copy_fault(text);
        EXPECT_EQ(read.fault, c.fault) << text;
        EXPECT_EQ(read.message, c.copy_message) << text;
        EXPECT_EQ(zp::file_fault(text), c.file) << text;
    }
}

// Each reader tries its own words in its own order; the first that is in the text wins.
TEST(ProtoFaults, EachReaderKeepsItsOrder) {
    // The copy's reader knows only the markings and the missing container.
    EXPECT_EQ(zp::copy_fault("open /x: No such file or directory").fault, zp::Fault::other);
    EXPECT_EQ(zp::copy_fault("guest says no such container here").fault, zp::Fault::no_container);
    EXPECT_EQ(zp::copy_fault("guest says no such container here").message, "guest says no such container here");
    EXPECT_EQ(zp::copy_fault("No such container: abc").fault, zp::Fault::other);
    EXPECT_EQ(zp::copy_fault("x notfound: y").fault, zp::Fault::other);
    // The file server's reader also takes the system's words, a missing file before the rest.
    EXPECT_EQ(zp::file_fault("open /x: No such file or directory"), zp::Fault::not_found);
    EXPECT_EQ(zp::file_fault("image not found"), zp::Fault::not_found);
    EXPECT_EQ(zp::file_fault("open: Permission denied"), zp::Fault::denied);
    EXPECT_EQ(zp::file_fault("open: Not a directory"), zp::Fault::not_dir);
    EXPECT_EQ(zp::file_fault("container abc is not running"), zp::Fault::not_running);
    EXPECT_EQ(zp::file_fault("notdir: /not found/x is not a directory"), zp::Fault::not_found);
    EXPECT_EQ(zp::file_fault("the VM stopped"), zp::Fault::other);
}
