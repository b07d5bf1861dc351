// Scores one file against a weighted list as the API heuristics check does,
// for bench/api_bench.sh: api_score <main.db> <file>. Prints the score, the
// code the check would ask for, and how the automaton was built.

#include "platform/textfile.h"
#include "scanner/apicheck.h"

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
    if (!platform::readDataFile(QFile::decodeName(argv[1]), &list, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(error));
        return 2;
    }
    scanner::ApiScorer scorer(scanner::parseWeightedList(list));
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
