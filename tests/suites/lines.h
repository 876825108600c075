// Every line the probes print, written once for all the suites.
#pragma once

#include <string.h>

#include <string>

namespace probes_test {

const std::string tf_usage = "Usage: tryflags -f flags [ -m mode ] filename \n"
			     "e.g. tryflags -f O_RDWR:O_CREAT -m 0755 /etc/passwd\n";

inline std::string tf_mode(const std::string &mode)
{
	return mode.empty() ? "" : ", mode=" + mode;
}

// tryflags' success report (standard output).
inline std::string tf_ok(const std::string &name, const std::string &flags,
			 const std::string &mode = "")
{
	return "Succeed in opening file \"" + name + "\"(flags=" + flags + tf_mode(mode) + ")\n";
}

// tryflags' failure report (standard error).
inline std::string tf_failed(const std::string &name, const std::string &flags, int err,
			     const std::string &mode = "")
{
	return "Error in opening file \"" + name + "\"(flags=" + flags + tf_mode(mode) + ") " +
	       std::to_string(err) + ": " + strerror(err) + "\n";
}

const std::string rb_long_usage =
	"Usage: rawblock <read/write/rdwr/readhole> file seek nr_blocks [blocksize]\n";
const std::string rb_short_usage =
	"Usage: rawblock <read/write/rdwr> file seek nr_blocks [blocksize]\n";

// rawblock's start line, with the numbers as they print.
inline std::string rb_progress(const std::string &file, const std::string &blocks,
			       const std::string &size)
{
	return "rawblock on " + file + " for " + blocks + "x" + size + " bytes\n";
}

inline std::string rb_progress(const std::string &file, long long blocks, unsigned long long size)
{
	return rb_progress(file, std::to_string(blocks), std::to_string(size));
}

// rawblock's open refused, as a filesystem without direct I/O refuses it.
inline std::string rb_no_direct_io(const std::string &file)
{
	return "Cannot open " + file + ":  Invalid argument\n";
}

} // namespace probes_test
