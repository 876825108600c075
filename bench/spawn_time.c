/* Wall time per call of several programs started in turns, A B C A B C ...,
 * each with the same arguments, as a test script starts them.  Prints one
 * line per program: its mean and median microseconds per call, and the
 * median of its paired ratios against the first program (each round's call
 * against the first program's call in the same round, so a drift in the
 * machine's speed moves both sides of a pair alike).
 *
 *   spawn_time CALLS PROGRAM... -- ARGUMENT...
 *   -> PROGRAM MEAN_US MEDIAN_US PAIRED_RATIO
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return (x > y) - (x < y);
}

static double median(double *v, int count)
{
	qsort(v, count, sizeof(double), by_value);
	return count % 2 ? v[count / 2] : (v[count / 2 - 1] + v[count / 2]) / 2;
}

int main(int argc, char *argv[])
{
	int calls = argc > 1 ? atoi(argv[1]) : 0;
	int n = 0;
	while (2 + n < argc && strcmp(argv[2 + n], "--") != 0)
		n++;
	if (calls <= 0 || n == 0 || 2 + n >= argc) {
		fprintf(stderr, "usage: spawn_time CALLS PROGRAM... -- ARGUMENT...\n");
		return 2;
	}
	char **args = argv + 2 + n; /* args[0] is "--", replaced by the program */
	double *seconds = calloc((size_t)n * calls, sizeof(double)); /* [program][call] */
	double *scratch = calloc(calls, sizeof(double));
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

	for (int c = 0; c < calls; c++) {
		for (int i = 0; i < n; i++) {
			int p = (c + i) % n; /* the order rotates too */
			pid_t pid;
			int status;
			args[0] = argv[2 + p];
			double start = now();
			if (posix_spawn(&pid, args[0], &quiet, NULL, args, environ) != 0) {
				perror(args[0]);
				return 2;
			}
			waitpid(pid, &status, 0);
			seconds[(size_t)p * calls + c] = now() - start;
		}
	}
	for (int p = 0; p < n; p++) {
		const double *mine = seconds + (size_t)p * calls;
		double total = 0;
		for (int c = 0; c < calls; c++) {
			total += mine[c];
			scratch[c] = mine[c] / seconds[c];
		}
		double ratio = median(scratch, calls);
		memcpy(scratch, mine, calls * sizeof(double));
		printf("%s %.1f %.1f %.4f\n", argv[2 + p], total / calls * 1e6,
		       median(scratch, calls) * 1e6, ratio);
	}
	return 0;
}
