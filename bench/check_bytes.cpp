// Times rawblock's check_bytes against the SSE2 version it replaced, on one
// 1 GiB buffer in memory, the two taking turns; prints the best time of
// each and their ratio.  Built and run by bench/check-bytes-speed.
#include <emmintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

// The probe's own check_bytes, from its source.
#define main rawblock_main
#include "../probes/rawblock.cpp"
#undef main

// The SSE2 version, as the probe had it on x86-64 only.
static inline size_t check_bytes_sse2(const unsigned char *buf, int pad, size_t len)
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

static double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// noinline, so that neither is specialised for the constant arguments.
[[gnu::noinline]] static size_t run_new(const unsigned char *buf, int pad, size_t len)
{
	return check_bytes(buf, pad, len);
}

[[gnu::noinline]] static size_t run_sse2(const unsigned char *buf, int pad, size_t len)
{
	return check_bytes_sse2(buf, pad, len);
}

int main(int argc, char *argv[])
{
	const size_t len = size_t{1} << 30;
	const int rounds = argc > 1 ? atoi(argv[1]) : 15;
	unsigned char *buf = static_cast<unsigned char *>(
		mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (buf == MAP_FAILED) {
		perror("mmap");
		return 2;
	}
	memset(buf, 0xba, len);

	// Each round times both, in alternating order; the ratio of a round
	// compares two runs a fraction of a second apart, so the median of the
	// rounds' ratios shrugs off the slow phases of a shared machine.
	double best_new = 1e9, best_sse2 = 1e9;
	double ratios[101];
	const int n_rounds = rounds < 1 ? 1 : rounds > 101 ? 101 : rounds;
	for (int r = 0; r < n_rounds; r++) {
		double t[2];
		for (int turn = 0; turn < 2; turn++) {
			const bool is_new = (r + turn) % 2 == 0;
			double start = now();
			size_t n = is_new ? run_new(buf, 0xba, len) : run_sse2(buf, 0xba, len);
			t[is_new ? 0 : 1] = now() - start;
			if (n != len) {
				fprintf(stderr, "wrong count %zu\n", n);
				return 2;
			}
		}
		best_new = t[0] < best_new ? t[0] : best_new;
		best_sse2 = t[1] < best_sse2 ? t[1] : best_sse2;
		ratios[r] = t[0] / t[1];
	}
	qsort(ratios, static_cast<size_t>(n_rounds), sizeof(ratios[0]),
	      [](const void *x, const void *y) {
		      double a = *static_cast<const double *>(x),
			     b = *static_cast<const double *>(y);
		      return (a > b) - (a < b);
	      });
	const double ratio = ratios[n_rounds / 2];
	// The same answers where the first difference lies.
	const size_t changed[] = {0, 15, 63, 64, len / 2 + 17, len - 1};
	for (size_t at : changed) {
		buf[at] ^= 1;
		if (run_new(buf, 0xba, len) != at || run_sse2(buf, 0xba, len) != at) {
			fprintf(stderr, "counts differ at %zu\n", at);
			return 2;
		}
		buf[at] ^= 1;
	}
	printf("check_bytes %.4f s, SSE2 %.4f s per GiB (best of %d); median ratio %.3f\n",
	       best_new, best_sse2, n_rounds, ratio);
	return ratio <= 1.05 ? 0 : 1;
}
