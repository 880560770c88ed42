/* A stand-in translator library for the tests: it does not produce real WGSL, it lists
 * what the program handed it (each decorated resource with its group and binding, the
 * sampler pairs and the word count) in WGSL's attribute syntax, so tests can check the
 * renumbering end to end. KE_FAKE_KETINT_FAIL=silent fails without an error text,
 * KE_FAKE_KETINT_FAIL=loud fails with one. KE_FAKE_KETINT_DUMP=<prefix> writes each stage's
 * words to <prefix><n>.spv (n counting from 0) so tests can validate what was handed over. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct
{
  uint32_t textureGroup, textureBinding, samplerGroup, samplerBinding;
} KetintPair;

static char* Copy(const char* text)
{
  char* out = (char*)malloc(strlen(text) + 1);
  if (out) strcpy(out, text);
  return out;
}

static void Append(char** buffer, size_t* length, size_t* capacity, const char* text)
{
  const size_t n = strlen(text);
  if (*length + n + 1 > *capacity)
  {
    *capacity = (*length + n + 1) * 2;
    *buffer = (char*)realloc(*buffer, *capacity);
  }
  memcpy(*buffer + *length, text, n + 1);
  *length += n;
}

__attribute__((visibility("default"))) int ketint_spirv_to_wgsl(const uint32_t* words, size_t wordCount,
                                                                const KetintPair* pairs, size_t pairCount,
                                                                int option, char** wgsl, char** error)
{
  const char* fail = getenv("KE_FAKE_KETINT_FAIL");
  if (fail && strcmp(fail, "silent") == 0) return 0;
  if (fail && strcmp(fail, "loud") == 0)
  {
    *error = Copy("fake refusal");
    return 0;
  }
  if (option != 1 || wordCount < 5 || words[0] != 0x07230203u)
  {
    *error = Copy("not SPIR-V");
    return 0;
  }
  const char* dump = getenv("KE_FAKE_KETINT_DUMP");
  if (dump)
  {
    static int dumped = 0;
    char path[512];
    snprintf(path, sizeof path, "%s%d.spv", dump, dumped++);
    FILE* file = fopen(path, "wb");
    if (file)
    {
      fwrite(words, sizeof(uint32_t), wordCount, file);
      fclose(file);
    }
  }
  char* out = NULL;
  size_t length = 0, capacity = 0;
  char line[256];
  Append(&out, &length, &capacity, "// fake wgsl\n");
  /* Bindings and sets by id, then one line per id with a binding. */
  for (size_t at = 5; at < wordCount;)
  {
    const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFFu;
    if (count == 0 || at + count > wordCount) break;
    if (opcode == 71 && count == 4 && words[at + 2] == 33)
    {
      uint32_t set = 0;
      for (size_t s = 5; s < wordCount;)
      {
        const uint32_t c = words[s] >> 16, o = words[s] & 0xFFFFu;
        if (c == 0 || s + c > wordCount) break;
        if (o == 71 && c == 4 && words[s + 1] == words[at + 1] && words[s + 2] == 34) set = words[s + 3];
        s += c;
      }
      snprintf(line, sizeof line, "@group(%u) @binding(%u) var r%u;\n", set, words[at + 3], words[at + 1]);
      Append(&out, &length, &capacity, line);
    }
    if (opcode == 71 && count == 4 && words[at + 2] == 30)
    {
      snprintf(line, sizeof line, "// location %u = %u\n", words[at + 1], words[at + 3]);
      Append(&out, &length, &capacity, line);
    }
    at += count;
  }
  for (size_t i = 0; i < pairCount; ++i)
  {
    snprintf(line, sizeof line, "// pair %u %u %u %u\n", pairs[i].textureGroup, pairs[i].textureBinding,
             pairs[i].samplerGroup, pairs[i].samplerBinding);
    Append(&out, &length, &capacity, line);
  }
  *wgsl = out;
  return 1;
}

__attribute__((visibility("default"))) void ketint_free(char* text) { free(text); }

#ifndef KE_FAKE_KETINT_PARTIAL
__attribute__((visibility("default"))) const char* ketint_version(void) { return "fake 1.2"; }
#endif
