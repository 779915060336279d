#include "frmmain/compare_dialog.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidgetItem>

#include "ui_compare_dialog.h"

namespace sgpanel {

CompareDialog::CompareDialog(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::CompareDialog>()) {
    ui->setupUi(this);
    ui->Differences->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(ui->WriteFile, &QPushButton::clicked, this, &CompareDialog::WriteAsked);
    connect(ui->CloseButton, &QPushButton::clicked, this, &QDialog::close);
}

// Defined here because unique_ptr needs the complete Ui::CompareDialog to delete it, and the
// header only forward-declares that type.
CompareDialog::~CompareDialog() = default;

void CompareDialog::ShowComparison(const Comparison& comparison, const QString& file) {
    anyDiffer_ = !comparison.differ.empty();
    forbidden_ = false;
    ui->Summary->setText(
        anyDiffer_ ? tr("模块与 %1 有 %n 项不同：", nullptr, int(comparison.differ.size())).arg(file)
                   : tr("全部一致"));
    ui->Differences->setVisible(anyDiffer_);
    ui->Differences->setRowCount(int(comparison.differ.size()));
    for (int row = 0; row < int(comparison.differ.size()); ++row) {
        const Difference& d = comparison.differ[std::size_t(row)];
        const QString cells[] = {QString::fromStdString(d.name), QString::fromStdString(d.module),
                                 QString::fromStdString(d.file)};
        for (int column = 0; column < 3; ++column)
            ui->Differences->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
    QStringList leftOut;
    for (const std::string& name : comparison.leftOut) leftOut << QString::fromStdString(name);
    ui->LeftOut->setText(
        leftOut.isEmpty()
            ? QString()
            : tr("文件未列出（不比较，写入时按模块现值）：%1").arg(leftOut.join(QStringLiteral(", "))));
    ui->LeftOut->setVisible(!leftOut.isEmpty());
    SetWriting(false);
}

void CompareDialog::ShowResult(const QString& text) {
    ui->Result->setText(text);
}

void CompareDialog::SetWriting(bool writing) {
    ui->WriteFile->setEnabled(anyDiffer_ && !writing && !forbidden_);
}

void CompareDialog::ForbidWrite() {
    forbidden_ = true;
    SetWriting(false);
}

void CompareDialog::ShowNote(const QString& text) {
    ui->Note->setText(text);
    ui->Note->setVisible(!text.isEmpty());
}

}  // namespace sgpanel
