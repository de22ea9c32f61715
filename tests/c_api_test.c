/* A C program built against zav_sort.h and the library: sorts a buffer of
 * doubles with a NaN and a tie, and a buffer of 32-bit integers descending,
 * checks the bytes, that a bad column is refused and the status of failed
 * file jobs. Exit status 0 when every check holds. */
#include <zav_sort.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int holds, const char* what) {
    if (!holds) {
        printf("failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    double doubles[5][2] = {{3.0, 0}, {NAN, 1}, {-1.0, 2}, {3.0, 3}, {0.5, 4}};
    int32_t ints[4][3] = {{1, 0, 0}, {7, 1, 1}, {-4, 2, 2}, {7, 3, 3}};
    const size_t budget = 0;

    check(strcmp(zav_sort_version(), ZAV_SORT_VERSION) == 0, "version");
    check(zav_sort_rows(doubles, ZAV_SORT_DOUBLE, 5, 2, 0, 0, 2, budget, NULL, NULL) == ZAV_SORT_OK,
          "double sort status");
    check(doubles[0][0] == -1.0 && doubles[1][0] == 0.5 && doubles[2][0] == 3.0 &&
              doubles[3][0] == 3.0 && isnan(doubles[4][0]) && doubles[4][1] == 1,
          "double order");
    check(zav_sort_rows(ints, ZAV_SORT_INT32, 4, 3, 0, 1, 1, budget, NULL, NULL) == ZAV_SORT_OK,
          "int32 sort status");
    check(ints[0][0] == 7 && ints[1][0] == 7 && ints[2][0] == 1 && ints[3][0] == -4, "int32 order");
    check(zav_sort_rows(ints, ZAV_SORT_INT32, 4, 3, 3, 0, 1, budget, NULL, NULL) ==
              ZAV_SORT_ERROR_ARGUMENT,
          "bad column refused");
    check(strlen(zav_sort_status_text(ZAV_SORT_ERROR_ARGUMENT)) > 0, "status text");
    check(zav_sort_version_number() == ZAV_SORT_VERSION_NUMBER, "version number");

    /* The calls with options and a result, from C. */
    {
        double rows[4][2] = {{2.0, 0}, {-1.0, 1}, {2.0, 2}, {0.5, 3}};
        zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
        zav_sort_result result = ZAV_SORT_RESULT_INIT;
        options.columns = 2;
        options.descending = 1;
        check(zav_sort_rows_ex(rows, 4, &options, &result) == ZAV_SORT_OK &&
                  result.status == ZAV_SORT_OK && result.phase == ZAV_SORT_PHASE_SORT,
              "options sort status");
        check(rows[0][0] == 2.0 && rows[1][0] == 2.0 && rows[2][0] == 0.5 && rows[3][0] == -1.0,
              "options sort order");
        check(zav_sort_file_ex("c_api_test_missing.zav", "c_api_test_out.zav", &options, &result) ==
                      ZAV_SORT_ERROR_INPUT &&
                  result.system_error == ENOENT && result.phase == ZAV_SORT_PHASE_NONE,
              "options file job: missing input, its error number");
        options.size = 1;
        check(zav_sort_rows_ex(rows, 4, &options, NULL) == ZAV_SORT_ERROR_ARGUMENT,
              "options too small refused");
    }

    /* Failed file jobs: their status, in the folder the test runs in. */
    {
        const double cells[3] = {2.0, 1.0, 0.0};
        FILE* file = fopen("c_api_test_in.zav", "wb");
        check(file != NULL && fwrite(cells, sizeof cells, 1, file) == 1 && fclose(file) == 0,
              "input written");
        check(zav_sort_file("c_api_test_missing.zav", "c_api_test_out.zav", ZAV_SORT_DOUBLE, 1, 0,
                            0, 1) == ZAV_SORT_ERROR_INPUT,
              "missing input");
        check(zav_sort_file("c_api_test_in.zav", "c_api_test_no/such/out.zav", ZAV_SORT_DOUBLE, 1,
                            0, 0, 1) == ZAV_SORT_ERROR_OUTPUT,
              "output in a missing folder");
        check(zav_sort_file("c_api_test_in.zav", "c_api_test_out.zav", ZAV_SORT_DOUBLE, 2, 0, 0,
                            1) == ZAV_SORT_ERROR_FORMAT,
              "three cells in rows of two");
        check(zav_sort_file("c_api_test_in.zav", "c_api_test_in.zav", ZAV_SORT_DOUBLE, 1, 0, 0,
                            1) == ZAV_SORT_ERROR_SAME_FILE,
              "output is the input");
        check(zav_sort_file("c_api_test_in.zav", "c_api_test_out.zav", ZAV_SORT_DOUBLE, 1, 0, 0,
                            1) == ZAV_SORT_OK,
              "file job");
        remove("c_api_test_in.zav");
        remove("c_api_test_out.zav");
    }
    return failures == 0 ? 0 : 1;
}
