/* A DLL that the test below keeps away from the program that needs it. */
__declspec(dllexport) int qss_absent(void) {
    return 7;
}
