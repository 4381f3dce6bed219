"""SciPyCodeGeneratorBase: the shared state and the abstract generate_code."""

import pytest

from zarvo.sparse_base import SciPyCodeGeneratorBase

AST = {"declarations": [{"type": "dvar", "name": "x"}], "constraints": []}

STATE = ["ast", "data_dict", "scipy_code_lines", "indent_level", "var_names", "var_indices",
         "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub", "results_varname", "integrality",
         "tuple_types"]
NEW_LISTS = ["scipy_code_lines", "var_names", "bounds", "c", "A_eq", "b_eq", "A_ub", "b_ub",
             "integrality"]
NEW_MAPPINGS = ["var_indices", "tuple_types"]


def test_fresh_state():
    gen = SciPyCodeGeneratorBase(AST)
    assert list(vars(gen)) == STATE
    assert gen.ast is AST
    assert gen.data_dict == {}
    assert gen.indent_level == 0
    assert gen.results_varname == "results"
    for name in NEW_LISTS:
        assert getattr(gen, name) == [], name
        assert type(getattr(gen, name)) is list, name
    for name in NEW_MAPPINGS:
        assert getattr(gen, name) == {}, name
        assert type(getattr(gen, name)) is dict, name


@pytest.mark.parametrize("call", [
    lambda ast, data: SciPyCodeGeneratorBase(ast),
    lambda ast, data: SciPyCodeGeneratorBase(ast, None),
    lambda ast, data: SciPyCodeGeneratorBase(ast, data),
    lambda ast, data: SciPyCodeGeneratorBase(ast, data_dict=data),
    lambda ast, data: SciPyCodeGeneratorBase(ast=ast, data_dict=data),
])
def test_missing_or_empty_data_gives_a_new_mapping(call):
    caller_data = {}
    gen = call(AST, caller_data)
    assert gen.data_dict == {}
    assert gen.data_dict is not caller_data
    gen.data_dict["n"] = 3
    assert caller_data == {}


@pytest.mark.parametrize("data", [{"n": 3}, {"S": [1, 2], "cost": {"a": 1.5}}])
def test_non_empty_data_is_the_callers_mapping(data):
    gen = SciPyCodeGeneratorBase(AST, data_dict=data)
    assert gen.data_dict is data
    gen.data_dict["added"] = [7]
    assert data["added"] == [7]


def test_objects_do_not_share_state():
    first = SciPyCodeGeneratorBase(AST)
    second = SciPyCodeGeneratorBase(AST)
    for name in NEW_LISTS + NEW_MAPPINGS + ["data_dict"]:
        assert getattr(first, name) is not getattr(second, name), name
    first.var_names.append("x")
    first.var_indices["x"] = 0
    first.scipy_code_lines.append("import numpy as np")
    assert first.var_names == ["x"] and first.var_indices == {"x": 0}
    assert second.var_names == [] and second.var_indices == {} and second.scipy_code_lines == []
    assert first.ast is second.ast is AST


def test_generate_code_is_abstract():
    gen = SciPyCodeGeneratorBase(AST)
    before = {name: repr(getattr(gen, name)) for name in STATE}
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement generate_code\(\)$"):
        gen.generate_code()
    assert {name: repr(getattr(gen, name)) for name in STATE} == before


def test_subclass_overrides_generate_code():
    class Generator(SciPyCodeGeneratorBase):
        def generate_code(self):
            return "\n".join(self.scipy_code_lines)

    gen = Generator(AST, {"n": 1})
    gen.scipy_code_lines.extend(["a = 1", "b = 2"])
    assert gen.generate_code() == "a = 1\nb = 2"
    assert isinstance(gen, SciPyCodeGeneratorBase)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((AST, {}, 1), {}), ((AST,), {"logger": None})])
def test_bad_arguments_are_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        SciPyCodeGeneratorBase(*args, **kwargs)


def test_class_surface():
    assert SciPyCodeGeneratorBase.__module__ == "zarvo.sparse_base"
    assert SciPyCodeGeneratorBase.__doc__ == (
        "Abstract base class for SciPy code generators.\n"
        "Subclasses must implement the required methods.")
