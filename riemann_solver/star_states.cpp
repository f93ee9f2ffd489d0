// Star states of the linear five-wave Riemann problem between UL and UR, on
// the route through NumPy's arrays (the arithmetic is in the header).
#include "star_states.hpp"

#include "error_notes.hpp"
#include "module_state.hpp"
#include "py_convert.hpp"

namespace rs {

namespace {

// The side whose wave speed c is 0 (c = sqrt(A/rho): A/rho is 0, as with a
// modulus A of 0).
std::string speed_text(const char* name, double speed, const char* side) {
    std::string text = std::string(name) + " = " + number_text(speed);
    if (speed == 0.0)
        text += std::string(": the ") + side +
                " side has no elastic wave speed (c = sqrt(A/rho) is 0, as with a modulus A of 0)";
    return text;
}

// Which divisor of the star states was zero: the first of them in the
// order they are divided by.
std::string zero_divisor_text(const WaveSpeeds& w) {
    const std::string in = "the star states divide by ";
    if (w.rho * w.cL == 0.0)
        return in + "rho*cL = 0.0, with rho = " + number_text(w.rho) + " and " +
               speed_text("cL", w.cL, "left");
    if (w.rho * w.cR == 0.0)
        return in + "rho*cR = 0.0, with rho = " + number_text(w.rho) + " and " +
               speed_text("cR", w.cR, "right");
    if (w.cL - w.cR == 0.0)
        return in + "cL - cR = 0.0, with cL = " + number_text(w.cL) +
               " and cR = " + number_text(w.cR);
    std::string text = in + "(cdL - cdR)*beta = 0.0, with beta = " + number_text(w.beta) +
                       " and the inner wave speeds cdL = " + number_text(w.cdL) +
                       ", cdR = " + number_text(w.cdR);
    if (w.cdL - w.cdR == 0.0) text += " (sqrt(lc*lc/beta) is 0, as with lc = 0)";
    return text;
}

}  // namespace

void raise_star_state_division(const WaveSpeeds& speeds) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    add_note([&] { return zero_divisor_text(speeds); });
    rethrow_python_error();
}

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
        star::solve<Ordered>(UL, UR, speeds, R, UstarL, UstarR,
                    [&] { return to_index(numpy_shape_item(UL.object(), 0).get()); },
                    StarStateDivision{speeds});
        return StarStates{std::move(UstarL), std::move(UstarR)};
    });
}

}  // namespace rs
