// Preloaded into a probe to make one allocation fail: the one whose size is
// given in FAILMALLOC_SIZE.
#include <errno.h>
#include <stdlib.h>

extern "C" void *__libc_malloc(size_t size);

static size_t fail_size = [] {
	const char *s = getenv("FAILMALLOC_SIZE");
	return s ? strtoul(s, nullptr, 10) : 0;
}();

extern "C" void *malloc(size_t size)
{
	if (size == fail_size && size != 0) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_malloc(size);
}
