// rawblock: write and/or read back a run of whole blocks of a file through
// direct I/O and check every byte.
//
//	rawblock <read/write/rdwr/readhole> file seek nr_blocks [blocksize]
//
// write fills nr_blocks blocks from block number seek with the byte 0xBA,
// read checks that they read back as 0xBA, rdwr does both through one
// descriptor, and readhole checks that they read back as zeros (a hole).
// The block size is the file's st_blksize unless given.  The file is opened
// with O_RDWR | O_CREAT | O_DIRECT and created with mode 0644 when missing.
// Every line goes to standard output; the exit status is 0 after "PASS" and
// 1 otherwise.  The whole range moves in one write and one read call.

#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The number of leading bytes of buf that equal pad.  Sixteen bytes are
// compared at a time (SSE2 is part of x86-64), four such vectors per round,
// so that a gigabyte is checked at memory speed; bytes are looked at one by
// one only to find the first difference and in the tail.
static inline size_t check_bytes(const unsigned char *buf, int pad, size_t len)
{
	const unsigned char want = static_cast<unsigned char>(pad);
	const __m128i pattern = _mm_set1_epi8(static_cast<char>(want));
	size_t i = 0;

	auto same = [&](size_t at) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + at));
		return _mm_cmpeq_epi8(v, pattern);
	};
	for (; len - i >= 64; i += 64) {
		__m128i all = _mm_and_si128(_mm_and_si128(same(i), same(i + 16)),
					    _mm_and_si128(same(i + 32), same(i + 48)));
		if (_mm_movemask_epi8(all) != 0xffff)
			break;
	}
	for (; len - i >= 16; i += 16) {
		unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(same(i)));
		if (mask != 0xffff)
			return i + static_cast<size_t>(__builtin_ctz(~mask));
	}
	for (; i < len; i++)
		if (buf[i] != want)
			return i;
	return len;
}

int main(int argc, char *argv[])
{
	int action;
	int pad;
	const char *fname;
	int seek_blocks;
	int blocks;
	struct stat64 st;
	int64_t len;
	int64_t seek;
	int fd;
	unsigned char *buf;
	int rc;

	if (argc != 5 && argc != 6) {
		printf("Usage: %s <read/write/rdwr/readhole> file seek nr_blocks [blocksize]\n",
		       argv[0]);
		return 1;
	}
	if (strcmp(argv[1], "read") == 0) {
		action = 0;
		pad = 0xba;
	} else if (strcmp(argv[1], "write") == 0) {
		action = 1;
		pad = 0xba;
	} else if (strcmp(argv[1], "rdwr") == 0) {
		action = 2;
		pad = 0xba;
	} else if (strcmp(argv[1], "readhole") == 0) {
		action = 0;
		pad = 0x00;
	} else {
		goto usage;
	}

	// The numbers are unsigned longs cut to their low 32 bits, so -1 is
	// block -1 and 0x100000000 blocks is no block at all.
	fname = argv[2];
	seek_blocks = static_cast<int>(strtoul(argv[3], nullptr, 0));
	blocks = static_cast<int>(strtoul(argv[4], nullptr, 0));
	if (blocks == 0)
		goto usage;

	fd = open64(fname, O_RDWR | O_CREAT | O_DIRECT, 0644);
	if (fd < 0) {
		printf("Cannot open %s:  %s\n", fname, strerror(errno));
		return 1;
	}
	if (argc == 6) {
		st.st_blksize = static_cast<blksize_t>(strtoul(argv[5], nullptr, 0));
	} else if (fstat64(fd, &st) < 0) {
		printf("Cannot stat %s:  %s\n", fname, strerror(errno));
		return 1;
	}
	printf("rawblock on %s for %dx%lu bytes\n", fname, blocks,
	       static_cast<unsigned long>(st.st_blksize));

	// Products of a signed block number and an unsigned size: computed
	// modulo 2^64 and read back as signed, never as an overflowing
	// signed multiplication.
	len = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(blocks)) *
				   static_cast<uint64_t>(st.st_blksize));
	seek = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(seek_blocks)) *
				    static_cast<uint64_t>(st.st_blksize));

	buf = static_cast<unsigned char *>(mmap(nullptr, static_cast<size_t>(len),
						PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
						-1, 0));
	if (buf == MAP_FAILED) {
		printf("No memory %s\n", strerror(errno));
		return 1;
	}
	// Huge pages cut the page faults of a large range by a factor of 512;
	// where the kernel has none to offer, small pages do.
	madvise(buf, static_cast<size_t>(len), MADV_HUGEPAGE);

	if (action != 0) {
		memset(buf, pad, static_cast<size_t>(len));
		if (lseek64(fd, seek, SEEK_SET) < 0) {
			printf("lseek64 failed: %s\n", strerror(errno));
			return 1;
		}
		errno = 0;
		rc = static_cast<int>(write(fd, buf, static_cast<size_t>(len)));
		if (rc != len) {
			printf("Write error %s (rc = %d, len = %ld)\n", strerror(errno), rc,
			       static_cast<long>(len));
			return 1;
		}
		if (action == 1) {
			puts("PASS");
			return 0;
		}
	}

	if (lseek64(fd, seek, SEEK_SET) < 0) {
		printf("Cannot seek %s\n", strerror(errno));
		return 1;
	}
	// Before the read no byte may equal pad, so that only bytes the read
	// delivers can match: a filesystem that reports a full read without
	// filling the buffer fails.  A new mapping reads as zeros, which
	// already differ from 0xBA; only readhole and rdwr need the fill.
	if (pad == 0x00 || action == 2)
		memset(buf, 0x5e, static_cast<size_t>(len));
	errno = 0;
	rc = static_cast<int>(read(fd, buf, static_cast<size_t>(len)));
	if (rc != len) {
		printf("Read error: %s rc = %d\n", strerror(errno), rc);
		return 1;
	}
	if (check_bytes(buf, pad, static_cast<size_t>(len)) == static_cast<size_t>(rc)) {
		puts("PASS");
		return 0;
	}
	puts("Data mismatch");
	return 1;

usage:
	printf("Usage: %s <read/write/rdwr> file seek nr_blocks [blocksize]\n", argv[0]);
	return 1;
}
