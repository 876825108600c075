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
// 1 otherwise.  Only a line that cannot be written is told on standard
// error.  The whole range moves in one write and one read call.

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The number of leading bytes of buf that equal pad.  Sixteen bytes are
// compared at a time, four such vectors per round, so that a gigabyte is
// checked at memory speed on every architecture: the vectors are the
// compiler's generic ones, which become SSE2, NEON, VSX or z/Arch vector
// code (or pairs of 64-bit words), whatever the build's optimisation level.
// A round or a vector that differs is looked at byte by byte, which finds
// the first difference whatever the byte order; so is the tail.
static inline size_t check_bytes(const unsigned char *buf, int pad, size_t len)
{
	typedef unsigned char bytes16 __attribute__((vector_size(16)));
	typedef uint64_t words2 __attribute__((vector_size(16)));
	const unsigned char want = static_cast<unsigned char>(pad);
	const bytes16 pattern = bytes16{} + want;
	size_t i = 0;

	// Written out rather than in helpers: a vector passed to or returned
	// from a function changes the ABI on i686 builds without SSE.  The
	// halves are folded within the vector, so that one word leaves it.
	for (; len - i >= 64; i += 64) {
		bytes16 a, b, c, e; // separate, so that -Os keeps four vector loads
		memcpy(&a, buf + i, sizeof(a));
		memcpy(&b, buf + i + 16, sizeof(b));
		memcpy(&c, buf + i + 32, sizeof(c));
		memcpy(&e, buf + i + 48, sizeof(e));
		words2 d = reinterpret_cast<words2>((a ^ pattern) | (b ^ pattern) | (c ^ pattern) |
						    (e ^ pattern));
		d |= __builtin_shufflevector(d, d, 1, 0);
		if (d[0] != 0)
			break;
	}
	for (; len - i >= 16; i += 16) {
		bytes16 v;
		memcpy(&v, buf + i, sizeof(v));
		words2 d = reinterpret_cast<words2>(v ^ pattern);
		d |= __builtin_shufflevector(d, d, 1, 0);
		if (d[0] != 0)
			break;
	}
	for (; i < len; i++)
		if (buf[i] != want)
			return i;
	return len;
}

// Every line goes out through say(): formatted into a buffer (on the stack,
// or from the heap for a line longer than that) and written by write calls
// of its own rather than by stdio, which retries a write that returns 0 for
// ever, as one to a log on a misbehaving filesystem may (faultfs with
// short-write 0, or a FUSE filesystem whose write handler returns 0).
// Further calls finish a short write that made progress; a call that
// returns 0 or fails ends the line.  The reason is kept in lost_reason: the
// errno text of the failed call, or "Write returned 0" for a call that wrote
// nothing and set no error (errno then says nothing about the write: it is
// 0 or left over from an earlier call).
static const char *lost_reason;

static bool write_line(int fd, const char *line, size_t len)
{
	while (len > 0) {
		const ssize_t done = write(fd, line, len);
		if (done <= 0) {
			lost_reason = done == 0 ? "Write returned 0" : strerror(errno);
			return false;
		}
		line += done;
		len -= static_cast<size_t>(done);
	}
	return true;
}

__attribute__((format(printf, 2, 0))) static bool vsay(int fd, const char *format, va_list args)
{
	char small[256];
	va_list again;
	va_copy(again, args);
	const int n = vsnprintf(small, sizeof(small), format, args);
	bool written = false;
	if (n < 0) {
		lost_reason = strerror(errno);
	} else if (static_cast<size_t>(n) < sizeof(small)) {
		written = write_line(fd, small, static_cast<size_t>(n));
	} else if (char *large = static_cast<char *>(malloc(static_cast<size_t>(n) + 1))) {
		vsnprintf(large, static_cast<size_t>(n) + 1, format, again);
		written = write_line(fd, large, static_cast<size_t>(n));
		free(large);
	} else {
		lost_reason = strerror(ENOMEM);
	}
	va_end(again);
	return written;
}

// One line on standard output, or on standard error; false when it was lost.
__attribute__((format(printf, 1, 2))) static bool say(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const bool written = vsay(STDOUT_FILENO, format, args);
	va_end(args);
	return written;
}

__attribute__((format(printf, 1, 2))) static bool complain(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const bool written = vsay(STDERR_FILENO, format, args);
	va_end(args);
	return written;
}

// The exit status of a run that ends here: status when the line it printed
// reached standard output, otherwise 1 and one line on standard error
// saying why, where that can be written.  A PASS that was lost (standard
// output closed, on a full filesystem, or on one that takes nothing) must
// not pass.
static int finish(bool written, int status)
{
	if (written)
		return status;
	complain("Cannot write to standard output: %s\n", lost_reason);
	return 1;
}

int main(int argc, char *argv[])
{
	int action;
	int pad;
	const char *fname;
	int seek_blocks;
	int blocks;
	struct stat64 st;
	uint64_t block_size;
	int64_t len;
	int64_t seek;
	int fd;
	unsigned char *buf;
	int rc;

	if (argc != 5 && argc != 6) {
		return finish(say("Usage: %s <read/write/rdwr/readhole> file seek nr_blocks "
				  "[blocksize]\n",
				  argv[0]),
			      1);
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

	// The numbers are converted in 64 bits on every platform (strtoull, as
	// strtoul is on 64-bit ones), and the block numbers are cut to their
	// low 32 bits, so -1 is block -1 and 0x100000000 blocks is no block at
	// all.
	fname = argv[2];
	seek_blocks = static_cast<int>(strtoull(argv[3], nullptr, 0));
	blocks = static_cast<int>(strtoull(argv[4], nullptr, 0));
	if (blocks == 0)
		goto usage;

	fd = open64(fname, O_RDWR | O_CREAT | O_DIRECT, 0644);
	if (fd < 0) {
		return finish(say("Cannot open %s:  %s\n", fname, strerror(errno)), 1);
	}
	// With standard output or standard error closed the file got that
	// descriptor.  It moves above them, so that no line reaches the file
	// and the closed stream fails as its caller left it.
	if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
		const int low = fd;
		fd = fcntl(low, F_DUPFD, STDERR_FILENO + 1);
		close(low);
	}
	if (argc == 6) {
		block_size = strtoull(argv[5], nullptr, 0);
	} else if (fstat64(fd, &st) < 0) {
		return finish(say("Cannot stat %s:  %s\n", fname, strerror(errno)), 1);
	} else {
		block_size = static_cast<uint64_t>(st.st_blksize);
	}
	// Out before the first lseek: a probe that hangs in the filesystem and
	// is killed still leaves this line in the suite's log.  When it cannot
	// be written, nothing else could be either: the run ends before any
	// I/O.
	if (!say("rawblock on %s for %dx%llu bytes\n", fname, blocks,
		 static_cast<unsigned long long>(block_size)))
		return finish(false, 1);

	// Products of a signed block number and an unsigned size: computed
	// modulo 2^64 and read back as signed, never as an overflowing
	// signed multiplication.
	len = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(blocks)) *
				   block_size);
	seek = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(seek_blocks)) *
				    block_size);

	// A byte count beyond a 32-bit address space is refused the way mmap
	// refuses one beyond memory, never mapped cut down to its low bits.
	buf = static_cast<unsigned char *>(MAP_FAILED);
	errno = ENOMEM;
	if (sizeof(size_t) >= sizeof(len) || static_cast<uint64_t>(len) <= SIZE_MAX)
		buf = static_cast<unsigned char *>(mmap(nullptr, static_cast<size_t>(len),
							PROT_READ | PROT_WRITE,
							MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (buf == MAP_FAILED) {
		return finish(say("No memory %s\n", strerror(errno)), 1);
	}
	// Small pages, even where transparent huge pages are the default.  A
	// virtual machine that hands free memory back to its host (virtio
	// balloon free page reporting) reports only free blocks of huge-page
	// size, so a fresh range of huge pages pays the host's page faults on
	// top of the guest's: seconds per gigabyte where small pages take a
	// fraction of one (bench/rawblock-speed).  Where the kernel has no huge
	// pages, the call fails and changes nothing.
	madvise(buf, static_cast<size_t>(len), MADV_NOHUGEPAGE);

	if (action != 0) {
#ifdef MADV_POPULATE_WRITE
		// The fill touches every page anyway; one call that maps them all
		// is cheaper than a fault per page (5.14 and later; elsewhere it
		// fails and the fill faults them in).
		madvise(buf, static_cast<size_t>(len), MADV_POPULATE_WRITE);
#endif
		memset(buf, pad, static_cast<size_t>(len));
		if (lseek64(fd, seek, SEEK_SET) < 0) {
			return finish(say("lseek64 failed: %s\n", strerror(errno)), 1);
		}
		errno = 0;
		rc = static_cast<int>(write(fd, buf, static_cast<size_t>(len)));
		if (rc != len) {
			return finish(say("Write error %s (rc = %d, len = %lld)\n", strerror(errno),
					  rc, static_cast<long long>(len)),
				      1);
		}
		if (action == 1) {
			return finish(say("PASS\n"), 0);
		}
	}

	if (lseek64(fd, seek, SEEK_SET) < 0) {
		return finish(say("Cannot seek %s\n", strerror(errno)), 1);
	}
	// Before the read no byte may equal pad, so that only bytes the read
	// delivers can match: a filesystem that reports a full read without
	// filling the buffer fails.  A new mapping reads as zeros, which
	// already differ from 0xBA; only readhole and rdwr need the fill.
	//
	// read still needs the buffer's first page present.  btrfs takes the
	// buffer's pages without faulting them in; when that brings nothing
	// at the start, newer kernels hand the whole read to the buffered
	// path (6.18: the range lands in the page cache), while after some
	// progress btrfs faults in the rest itself and goes on direct.  One
	// store maps that page; a fill or a populate of the whole buffer
	// would cost the overlap of the page faults with the I/O.
	if (pad == 0x00 || action == 2)
		memset(buf, 0x5e, static_cast<size_t>(len));
	else
		buf[0] = 0x5e;
	errno = 0;
	rc = static_cast<int>(read(fd, buf, static_cast<size_t>(len)));
	if (rc != len) {
		return finish(say("Read error: %s rc = %d\n", strerror(errno), rc), 1);
	}
	if (check_bytes(buf, pad, static_cast<size_t>(len)) == static_cast<size_t>(rc)) {
		return finish(say("PASS\n"), 0);
	}
	return finish(say("Data mismatch\n"), 1);

usage:
	return finish(say("Usage: %s <read/write/rdwr> file seek nr_blocks [blocksize]\n", argv[0]),
		      1);
}
