/*
 * Keeps a multi-dimensional array as one flat list of cells in which the last index varies
 * fastest. The constructor fixes the bounds and fills the cells; reads and writes both turn their
 * index list into a flat position through the same check.
 */
#include "utility/varray.h"

#include "core/runtime_error.h"

namespace mycode {

using velmora::err::raise;

VArray::VArray(std::vector<Bounds> dims, QMetaType element)
    : m_dims(std::move(dims)), m_element(element)
{
    // No dimensions means no cells, not the single cell that an empty product would give.
    qsizetype count = m_dims.empty() ? 0 : 1;
    for (const Bounds& b : m_dims) {
        if (b.upper < b.lower)
            raise(velmora::err::SubscriptOutOfRange);
        // Widened before the subtraction, since the span of two int bounds may not fit an int.
        count *= qsizetype(b.upper) - b.lower + 1;
    }
    m_cells = QList<QVariant>(count, QVariant(m_element));
}

int VArray::lbound(int dim) const
{
    if (dim < 1 || dim > dimensions())
        raise(velmora::err::SubscriptOutOfRange);
    return m_dims[size_t(dim - 1)].lower;
}

int VArray::ubound(int dim) const
{
    if (dim < 1 || dim > dimensions())
        raise(velmora::err::SubscriptOutOfRange);
    return m_dims[size_t(dim - 1)].upper;
}

qsizetype VArray::offset(std::span<const int> idx) const
{
    if (m_dims.empty() || idx.size() != m_dims.size())
        raise(velmora::err::SubscriptOutOfRange);
    qsizetype at = 0;
    for (size_t d = 0; d < m_dims.size(); ++d) {
        const Bounds& b = m_dims[d];
        if (idx[d] < b.lower || idx[d] > b.upper)
            raise(velmora::err::SubscriptOutOfRange);
        // With bounds 1..2 and 0..2, indexes {2, 1} give 0*2+1 = 1, then 1*3+1 = 4, the fifth of
        // six cells.
        at = at * (qsizetype(b.upper) - b.lower + 1) + (idx[d] - b.lower);
    }
    return at;
}

QVariant VArray::at(std::span<const int> idx) const
{
    return m_cells.at(offset(idx));
}

void VArray::set(std::span<const int> idx, const QVariant& value)
{
    const qsizetype at = offset(idx);
    QVariant v = value;
    if (v.metaType() != m_element && !v.convert(m_element))
        raise(velmora::err::TypeMismatch);
    m_cells[at] = v;
}

} // namespace mycode
