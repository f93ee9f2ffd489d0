// Star states of the linear five-wave Riemann problem between UL and UR, on
// the route through NumPy's arrays (the arithmetic is in the header).
#include "star_states.hpp"

#include "module_state.hpp"
#include "py_convert.hpp"

namespace rs {

StarStates computeStarStates(const View<1>& UL, const View<1>& UR, const WaveSpeeds& speeds) {
    return traced("riemann_solver.computeStarStates", [&]() -> StarStates {
        // R = np.zeros((np.shape(UL)[0], np.shape(UL)[0]))
        Ref zeros = numpy_attr(NumpyAttr::zeros);
        Ref rows = numpy_shape_item(UL.object(), 0);
        Ref cols = numpy_shape_item(UL.object(), 0);
        Ref dims = Ref::checked(PyTuple_Pack(2, rows.get(), cols.get()));
        View<2> R = to_view<2>(call(zeros.get(), {dims.get()}).get());
        // UstarL = np.zeros(np.shape(UL)[0]), then UstarR
        View<1> UstarL, UstarR;
        for (View<1>* star : {&UstarL, &UstarR}) {
            Ref zeros_fn = numpy_attr(NumpyAttr::zeros);
            Ref length = numpy_shape_item(UL.object(), 0);
            *star = to_view<1>(call(zeros_fn.get(), {length.get()}).get());
        }
        star::solve(UL, UR, speeds, R, UstarL, UstarR,
                    [&] { return to_index(numpy_shape_item(UL.object(), 0).get()); },
                    CheckedDivision{});
        return StarStates{std::move(UstarL), std::move(UstarR)};
    });
}

}  // namespace rs
