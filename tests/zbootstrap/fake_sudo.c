/* A stand-in for sudo (installed setuid root by the tests): this machine has
 * no display and the tests must not touch the real sudoers. It records its
 * arguments, its environment and what arrives on its standard input under
 * $FAKE_SUDO_DIR, compares that input line with $FAKE_SUDO_DIR/expected (the
 * password, as -S or the terminal prompt would read it), and on a match runs
 * the command as root, keeping the environment as "-E" asks. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static FILE* open_log(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return fopen(path, "w");
}

int main(int argc, char** argv) {
  const char* dir = getenv("FAKE_SUDO_DIR");
  if (!dir) return 90;
  FILE* f = open_log(dir, "argv");
  for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  f = open_log(dir, "environ");
  for (char** e = environ; *e; ++e) fprintf(f, "%s\n", *e);
  fclose(f);

  char line[4096] = {0};
  if (!fgets(line, sizeof line, stdin)) line[0] = 0;
  f = open_log(dir, "stdin");
  fputs(line, f);
  fclose(f);
  line[strcspn(line, "\n")] = 0;

  char expected[4096] = {0};
  char path[4096];
  snprintf(path, sizeof path, "%s/expected", dir);
  FILE* e = fopen(path, "r");
  if (!e || !fgets(expected, sizeof expected, e)) return 91;
  fclose(e);
  expected[strcspn(expected, "\n")] = 0;
  if (strcmp(line, expected) != 0) {
    fprintf(stderr, "Sorry, try again.\nsudo: 1 incorrect password attempt\n");
    return 1;
  }

  int i = 1;
  if (i < argc && strcmp(argv[i], "-E") == 0) ++i; else return 92;
  if (i < argc && strcmp(argv[i], "-S") == 0) ++i;
  if (i >= argc) return 93;
  if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) return 94;
  execv(argv[i], argv + i);
  perror("fake sudo: exec");
  return 95;
}
