document.querySelector("h1").addEventListener("click", () => alert("deployed by docferry"));
