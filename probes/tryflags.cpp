// tryflags: open one path with a chosen set of open flags and report what the
// filesystem said.
//
//	tryflags -f flags [ -m mode ] filename
//
// The flags are either one positive decimal number, passed to open as it is,
// or a list of names from flag_table separated by ':' or '|'.  The mode is
// octal and defaults to 0644.  A successful open is reported on standard
// output and the file is closed again; a failed one is reported on standard
// error with its error number.  The exit status is the open call's error
// number (0 on success), or 255 for usage, parsing and allocation failures
// and for a success report that could not be written, so that a test script
// can branch on the status alone.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef struct flag_mapping {
	const char *string;
	const int flag;
} FLAG_MAPPING;

// Each standard name carries the value that x86-64 Linux gives it, written
// out so that the table says exactly what reaches the call there, beside the
// header's name for it.  On x86-64 the two must agree, which is checked
// while compiling; on every other architecture (aarch64, ppc64le and i686
// number O_DIRECT, O_DIRECTORY, O_NOFOLLOW or O_LARGEFILE differently) the
// header's value is the one that means the named flag.  O_LARGEFILE is 0 in
// user space on 64-bit systems.  O_ZEM_DELAY_CREATE belongs to the
// filesystem under test and to no header; its literal is passed through
// untouched everywhere.  The table ends at the entry whose flag is -1,
// whatever its name.
void x86_64_value_differs_from_the_header(); // never defined: a call stops the build

consteval int open_flag(int x86_64, int header)
{
#if defined(__x86_64__)
	if (x86_64 != header)
		x86_64_value_differs_from_the_header();
	return x86_64;
#else
	(void)x86_64;
	return header;
#endif
}

constexpr FLAG_MAPPING flag_table[] = {
	{"O_RDONLY", open_flag(0x0, O_RDONLY)},
	{"O_WRONLY", open_flag(0x1, O_WRONLY)},
	{"O_RDWR", open_flag(0x2, O_RDWR)},
	{"O_CREAT", open_flag(0x40, O_CREAT)},
	{"O_EXCL", open_flag(0x80, O_EXCL)},
	{"O_NOCTTY", open_flag(0x100, O_NOCTTY)},
	{"O_TRUNC", open_flag(0x200, O_TRUNC)},
	{"O_APPEND", open_flag(0x400, O_APPEND)},
	{"O_NONBLOCK", open_flag(0x800, O_NONBLOCK)},
	{"O_NDELAY", open_flag(0x800, O_NDELAY)},
	{"O_SYNC", open_flag(0x101000, O_SYNC)},
	{"O_DIRECT", open_flag(0x4000, O_DIRECT)},
	{"O_LARGEFILE", open_flag(0x0, O_LARGEFILE)},
	{"O_DIRECTORY", open_flag(0x10000, O_DIRECTORY)},
	{"O_NOFOLLOW", open_flag(0x20000, O_NOFOLLOW)},
	{"O_ZEM_DELAY_CREATE", 0x1002100},
	{"", -1},
};
static_assert(sizeof(flag_table) / sizeof(flag_table[0]) == 17);

enum flags_result { flags_accepted, flags_no_memory, flags_no_such_name };

[[noreturn]] static void Usage_and_abort();

// Every line is written by writev calls of its own, as the pieces of text
// it is made of, rather than by stdio: stdio retries a write that returns 0
// for ever, as one to a log on a misbehaving filesystem may (faultfs with
// short-write 0, or a FUSE filesystem whose write handler returns 0).
// Further calls finish a short write that made progress; a call that
// returns 0 or fails ends the line.  nullptr when the whole line was
// written, else why not: the errno text of the failed call, or "Write
// returned 0" for a call that wrote nothing and set no error (errno then
// says nothing about the write: it is 0 or left over from an earlier call).
static const char *write_pieces(int fd, const char *const *pieces, int count)
{
	iovec parts[10];
	for (int i = 0; i < count; i++)
		parts[i] = {const_cast<char *>(pieces[i]), strlen(pieces[i])};
	iovec *rest = parts;
	while (count > 0) {
		ssize_t done = writev(fd, rest, count);
		if (done < 0)
			return strerror(errno);
		if (done == 0)
			return "Write returned 0";
		for (; count > 0 && static_cast<size_t>(done) >= rest->iov_len; rest++, count--)
			done -= static_cast<ssize_t>(rest->iov_len);
		if (count > 0) {
			rest->iov_base = static_cast<char *>(rest->iov_base) + done;
			rest->iov_len -= static_cast<size_t>(done);
		}
	}
	return nullptr;
}

// A line on standard error of up to five pieces; whether it reached the
// stream changes nothing.
static void complain(const char *a, const char *b = "", const char *c = "", const char *d = "",
		     const char *e = "")
{
	const char *const pieces[] = {a, b, c, d, e};
	write_pieces(STDERR_FILENO, pieces, 5);
}

// Turns one -f argument into the flags word.  The argument is copied first
// and the copy is split in place, so what later prints as the flags text is
// the argument up to the end of its first name.  Numbers are converted in 64
// bits on every platform (strtoll, as strtol is on 64-bit ones) and cut to
// their low 32, so 32-bit platforms, whose long ends at 2^31 - 1, give
// x86-64's value for every text.
static flags_result parse_flags(const char *arg, char **cloned_flags, int *flags, bool *flag_set)
{
	free(*cloned_flags);
	*cloned_flags = strdup(arg);
	if (*cloned_flags == nullptr)
		return flags_no_memory;

	*flags = static_cast<int>(strtoll(*cloned_flags, nullptr, 10));
	if (*flags > 0) {
		*flag_set = true;
		return flags_accepted;
	}

	*flags = 0;
	char *name = strtok(*cloned_flags, ":|");
	if (name == nullptr)
		return flags_accepted;
	for (; name != nullptr; name = strtok(nullptr, ":|")) {
		const FLAG_MAPPING *entry = flag_table;

		for (; entry->flag != -1; entry++)
			if (strcmp(name, entry->string) == 0)
				break;
		if (entry->flag == -1) {
			complain("No such flag: ", name, "\n");
			return flags_no_such_name;
		}
		*flags |= entry->flag;
	}
	*flag_set = true;
	return flags_accepted;
}

int main(int argc, char *argv[])
{
	char *cloned_flags = nullptr;
	int flags = 0;
	bool flag_set = false;
	mode_t mode = 0644;
	bool mode_set = false;
	bool print_usage = false;
	int save_errno = -1;
	const char *fname;
	char mode_text[sizeof(", mode=") + sizeof(mode) * 3];
	char option[2] = "";
	bool creates;
	int fd;
	int c;

	if (argc == 1)
		Usage_and_abort();

	// getopt's own diagnostics would go out through stdio: the same
	// lines are written here instead (the leading ':' keeps getopt quiet
	// and tells a missing argument from an unknown letter).
	while ((c = getopt(argc, argv, ":f:m:")) != -1) {
		switch (c) {
		case 'f':
			switch (parse_flags(optarg, &cloned_flags, &flags, &flag_set)) {
			case flags_accepted:
				break;
			case flags_no_memory:
				complain("Insufficient memory.\n");
				return -1;
			case flags_no_such_name:
				free(cloned_flags);
				return -1;
			}
			break;
		case 'm':
			// In 64 bits and cut, as the flags number is.
			mode = static_cast<mode_t>(strtoll(optarg, nullptr, 8));
			mode_set = true;
			break;
		default:
			option[0] = static_cast<char>(optopt);
			complain(argv[0],
				 c == ':' ? ": option requires an argument -- '"
					  : ": invalid option -- '",
				 option, "'\n");
			complain("Bad parameters.\n");
			print_usage = true;
			goto out;
		}
	}
	if (optind >= argc) {
		complain("Bad parameters.\n");
		print_usage = true;
		goto out;
	}
	fname = argv[optind];
	if (!flag_set) {
		complain("Missing flag or file-name\n");
		goto out;
	}

	// The mode goes to the call whenever the flags create a file: O_CREAT,
	// or all the bits of O_TMPFILE, which a numeric -f may carry.  Otherwise
	// the call gets 0, which the kernel ignores as it ignores a missing mode;
	// one form of the call is one symbol (a fortified build has a second
	// for the form without a mode).
	creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
	fd = open64(fname, flags, creates ? mode : 0);
	// A successful open leaves errno alone, so this is the errno of a run
	// that cleared it right before the call: nothing before it may turn a
	// successful open into a non-zero status.
	save_errno = fd == -1 ? errno : 0;
	// Closed before anything is printed: with standard output or standard
	// error closed the file got that descriptor, and no line may reach it.
	if (fd != -1)
		close(fd);

	snprintf(mode_text, sizeof(mode_text), ", mode=%o", mode);
	if (fd == -1) {
		char number[sizeof(int) * 3 + 2];
		snprintf(number, sizeof(number), "%d", save_errno);
		const char *const failure[] = {
			"Error in opening file \"", fname, "\"(flags=", cloned_flags,
			mode_set ? mode_text : "",  ") ",  number,      ": ",
			strerror(save_errno),       "\n"};
		write_pieces(STDERR_FILENO, failure, 10);
	} else {
		// A report that cannot be written (standard output closed, on a
		// full filesystem, or on one that takes nothing) must not pass
		// for a success.
		const char *const report[] = {
			"Succeed in opening file \"", fname, "\"(flags=", cloned_flags,
			mode_set ? mode_text : "",    ")\n"};
		if (const char *why = write_pieces(STDOUT_FILENO, report, 6)) {
			complain("Cannot write to standard output: ", why, "\n");
			save_errno = -1;
		}
	}

out:
	free(cloned_flags);
	if (print_usage)
		Usage_and_abort();
	return save_errno;
}

static void Usage_and_abort()
{
	complain("Usage: tryflags -f flags [ -m mode ] filename \n"
		 "e.g. tryflags -f O_RDWR:O_CREAT -m 0755 /etc/passwd\n");
	exit(-1);
}
