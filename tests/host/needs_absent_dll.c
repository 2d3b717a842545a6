/* A program that cannot start: the DLL it imports is not beside it. The
   Wine runner must say which DLL is missing. */
__declspec(dllimport) int qss_absent(void);

int main(void) {
    return qss_absent();
}
