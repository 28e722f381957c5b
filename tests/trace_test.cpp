// The trace format: every kind written and read back with the extremes of
// its fields, and the reader's refusal of numbers that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/trace_format.h"

namespace {

bool same(const trace_record& a, const trace_record& b) {
    return a.kind == b.kind && a.thread == b.thread && a.size == b.size &&
           a.alignment == b.alignment && a.old_block == b.old_block && a.block == b.block;
}

std::vector<uint8_t> header_bytes(const char* program) {
    std::vector<uint8_t> out(TRACE_HEADER_MAX);
    out.resize(trace_put_header(out.data(), 4000000, 1, program));
    return out;
}

void append(std::vector<uint8_t>* out, const trace_record& r) {
    uint8_t bytes[TRACE_RECORD_MAX];
    const size_t n = trace_put_record(bytes, r);
    ASSERT_LE(n, TRACE_RECORD_MAX);
    out->insert(out->end(), bytes, bytes + n);
}

TEST(trace_format, every_kind_reads_back_as_written) {
    constexpr uint64_t TOP = UINT64_MAX;
    // Fields a kind does not store are 0, as the reader leaves them.
    const trace_record records[] = {
        {TRACE_MALLOC, 1, 0, 0, 0, 0x7fff00001000},
        {TRACE_MALLOC, UINT32_MAX, TOP, 0, 0, 0},
        {TRACE_CALLOC, 7, 300, 0, 0, 127},
        {TRACE_REALLOC, 7, 128, 0, 0x1000, 0x1000},
        {TRACE_REALLOC, 7, 0, 0, TOP, 0},
        {TRACE_FREE, 8, 0, 0, 0, 0},
        {TRACE_FREE, 8, 0, 0, 0, TOP},
        {TRACE_POSIX_MEMALIGN, 9, 200, 64, 0, 128},
        {TRACE_ALIGNED_ALLOC, 9, 512, uint64_t{1} << 63, 0, 129},
        {TRACE_MEMALIGN, 9, 1000, 128, 0, 130},
        {TRACE_VALLOC, 9, 3000, 0, 0, 131},
    };
    std::vector<uint8_t> file = header_bytes("cc1plus");
    for (const trace_record& r : records)
        append(&file, r);

    trace_reader reader = trace_reader_over(file.data(), file.size());
    trace_header header;
    ASSERT_TRUE(trace_get_header(&reader, &header)) << reader.error;
    EXPECT_EQ(header.version, TRACE_VERSION);
    EXPECT_EQ(header.pid, 4000000u);
    EXPECT_EQ(header.parent_pid, 1u);
    EXPECT_STREQ(header.program, "cc1plus");
    for (const trace_record& expected : records) {
        trace_record r;
        ASSERT_EQ(trace_get_record(&reader, &r), TRACE_READ_RECORD) << reader.error;
        EXPECT_TRUE(same(r, expected))
            << "kind " << int{expected.kind} << " size " << expected.size;
    }
    trace_record r;
    EXPECT_EQ(trace_get_record(&reader, &r), TRACE_READ_END);
}

TEST(trace_format, a_long_program_name_is_cut) {
    const std::string name(TRACE_PROGRAM_MAX + 40, 'p');
    const std::vector<uint8_t> file = header_bytes(name.c_str());
    trace_reader reader = trace_reader_over(file.data(), file.size());
    trace_header header;
    ASSERT_TRUE(trace_get_header(&reader, &header));
    EXPECT_EQ(std::string(header.program), name.substr(0, TRACE_PROGRAM_MAX));
}

// A number past 64 bits, or a thread id past 32, is an error at the start of
// its record, not a silently wrapped value.
TEST(trace_format, numbers_that_do_not_fit_are_errors) {
    const std::vector<uint8_t> header = header_bytes("x");
    struct bad {
        std::vector<uint8_t> record;
        const char* error;
    };
    const bad cases[] = {
        // Thread: eleven bytes of varint.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0},
         "number does not fit 64 bits"},
        // Thread: a tenth byte carrying more than bit 63.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0},
         "number does not fit 64 bits"},
        // Thread 2^32.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x10, 0}, "thread id does not fit 32 bits"},
    };
    for (const bad& c : cases) {
        std::vector<uint8_t> file = header;
        file.push_back(TRACE_FREE);  // a good record first: the offset must be the bad one's
        file.push_back(1);
        file.push_back(0);
        const size_t at = file.size();
        file.insert(file.end(), c.record.begin(), c.record.end());
        trace_reader reader = trace_reader_over(file.data(), file.size());
        trace_header h;
        ASSERT_TRUE(trace_get_header(&reader, &h));
        trace_record r;
        ASSERT_EQ(trace_get_record(&reader, &r), TRACE_READ_RECORD);
        ASSERT_EQ(trace_get_record(&reader, &r), TRACE_READ_ERROR);
        EXPECT_STREQ(reader.error, c.error);
        EXPECT_EQ(reader.error_offset, at);
    }
}

}  // namespace
