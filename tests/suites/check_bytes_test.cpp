// rawblock's byte check on its own, compiled from the probe's source with
// main renamed: the check never reads a byte beyond the buffer, which here
// ends at a page boundary followed by an inaccessible page, and it finds
// the first changed byte at every length up to a page and beyond.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#define main rawblock_main
#include "../../probes/rawblock.cpp"
#undef main

namespace {

class CheckBytes : public ::testing::Test {
protected:
	void SetUp() override
	{
		page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		void *m = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(m, MAP_FAILED);
		map = static_cast<unsigned char *>(m);
		ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
	}
	void TearDown() override
	{
		if (map != nullptr)
			munmap(map, 3 * page);
	}
	// len bytes of pad that end where the guard page begins.
	unsigned char *buffer(size_t len, unsigned char pad)
	{
		unsigned char *buf = map + 2 * page - len;
		memset(buf, pad, len);
		return buf;
	}
	size_t page = 0;
	unsigned char *map = nullptr;
};

TEST_F(CheckBytes, NothingReadBeyondTheEnd)
{
	std::vector<size_t> lengths;
	for (size_t len = 1; len <= 200; len++)
		lengths.push_back(len);
	for (size_t len : {page - 1, page, 2 * page - 15, 2 * page})
		lengths.push_back(len);
	for (const int pad : {0xba, 0x00}) {
		for (size_t len : lengths) {
			unsigned char *buf = buffer(len, static_cast<unsigned char>(pad));
			ASSERT_EQ(check_bytes(buf, pad, len), len) << "length " << len;
			for (size_t at : {size_t{0}, len / 2, len - 1}) {
				buf[at] = static_cast<unsigned char>(pad ^ 0x01);
				EXPECT_EQ(check_bytes(buf, pad, len), at)
					<< "length " << len << ", changed at " << at;
				buf[at] = static_cast<unsigned char>(pad);
			}
		}
	}
}

} // namespace
