import pytest

from tarv_dedivo.mediator.yelverin import Yelverin


@pytest.mark.parametrize("code, message", [("E42", "Meter offline"), ("", "")])
def test_text_form_is_the_message_alone(code, message):
    error = Yelverin(code, message)
    assert isinstance(error, Exception)
    assert (str(error), error.args, error.code_str, error.message) == (message, (message,), code, message)


def test_keywords_and_raising():
    with pytest.raises(Yelverin, match="^refused$") as caught:
        raise Yelverin(message="refused", code_str="C7")
    assert caught.value.code_str == "C7"


@pytest.mark.parametrize(
    "args, name, got",
    [
        ((None, "m"), "code_str", "NoneType"),
        (("c", 3), "message", "int"),
        ((type("Text", (str,), {})("c"), "m"), "code_str", "Text"),
    ],
)
def test_refuses_non_text(args, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        Yelverin(*args)


def test_missing_argument():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'message'"):
        Yelverin("c")
