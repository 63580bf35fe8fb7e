// Benchmarks run with a Qt application object and Qt's loader pointed at the
// build's plug-ins, so that Pixo is measured as applications use it.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    QCoreApplication::addLibraryPath(QStringLiteral(PIXO_PLUGIN_DIR));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
