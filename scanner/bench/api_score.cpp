// Scores one file against a weighted list as the API heuristics check does,
// for bench/api_bench.sh and bench/api_list_bench.sh: api_score <main.db>
// <file>. Prints the score, the code the check would ask for, and how the
// automaton was built; exits 3 when the check would refuse the list.

#include "platform/textfile.h"
#include "scanner/checks/apicheck.h"

#include <QFile>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: api_score <main.db> <file>\n");
        return 2;
    }
    QByteArray list;
    QString error;
    // The list is read and refused as the check does.
    if (!platform::readDataFile(QFile::decodeName(argv[1]), &list, &error,
                                scanner::MaxWeightedListBytes)) {
        std::fprintf(stderr, "%s: refused: %s\n", argv[1], qPrintable(error));
        return 3;
    }
    const std::unique_ptr<scanner::ApiScorer> made = scanner::apiScorerFor(list, &error);
    if (!made) {
        std::fprintf(stderr, "%s: refused: %s\n", argv[1], qPrintable(error));
        return 3;
    }
    scanner::ApiScorer& scorer = *made;
    const std::optional<double> score = scorer.scoreFile(argv[2], &error);
    if (!score) {
        std::fprintf(stderr, "%s: %s\n", argv[2], qPrintable(error));
        return 2;
    }
    std::printf("score %s code %s automaton %s\n",
                scanner::scoreText(scanner::clampScore(*score)).constData(),
                scanner::apiCode(*score).constData(),
                scorer.matcher().usesFailureLinks() ? "failure-links" : "dense");
    return 0;
}
