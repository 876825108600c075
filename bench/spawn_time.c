/* Wall time per call of several programs started in turns, A B C A B C ...,
 * each with the same arguments, as a test script starts them: prints the
 * mean microseconds per call of each.
 *
 *   spawn_time CALLS PROGRAM... -- ARGUMENT...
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

int main(int argc, char *argv[])
{
	int calls = atoi(argv[1]);
	int n = 0;
	while (2 + n < argc && strcmp(argv[2 + n], "--") != 0)
		n++;
	char **args = argv + 2 + n; /* args[0] is "--", replaced by the program */
	double *total = calloc(n, sizeof(double));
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
			total[p] += now() - start;
		}
	}
	for (int i = 0; i < n; i++)
		printf("%s %.1f\n", argv[2 + i], total[i] / calls * 1e6);
	return 0;
}
