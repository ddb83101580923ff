/* Stands in for the recognizer library at a version whose layouts we do not know. */
const char *SherpaOnnxGetVersionStr(void) {
    return "1.12.0";
}
